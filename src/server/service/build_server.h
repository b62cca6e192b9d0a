// brax_server's HTTPS front: the routes on a TLS 1.2+ server, the worker pool
// behind them and the housekeeping that drops abandoned jobs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/service/options.h"

namespace brax::server {

class BuildServer {
 public:
  // Loads the certificate chain and key (fatal stop when they are unusable),
  // opens the job database in the state directory and takes up its jobs
  // (builds that died with an earlier server fail, ones still running on
  // Slurm are followed again), then starts the workers and the housekeeping
  // thread.
  BuildServer(const ServerOptions& options,
              const std::filesystem::path& certificate,
              const std::filesystem::path& key);
  // Stops serving and kills running local builds (they fail); the jobs stay
  // in the state directory for the next start.
  ~BuildServer();
  BuildServer(const BuildServer&) = delete;
  BuildServer& operator=(const BuildServer&) = delete;

  // One line on how jobs are built: the toolchain, the target and where
  // crates come from.
  std::string build_setup() const;

  // Binds every served port (served_ports(options)) and returns the first
  // (the one picked for port 0), and the control socket and monitoring
  // listener when set. Fatal stop when an address cannot be bound.
  int bind();

  // Every port bound, in the order of served_ports(options); empty before
  // bind().
  const std::vector<int>& ports() const;

  // The port of the --metrics-listen listener once bound; 0 without one.
  int monitoring_port() const;

  // Accepts connections until stop(); call after bind().
  void serve();

  // Makes serve() return; safe from any thread, before or during serve().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brax::server
