// Downloads crates from a registry that speaks Cargo's sparse protocol: its
// config.json names the download address (`dl`, with {crate}, {version},
// {prefix}, {lowerprefix} and {sha256-checksum} markers, or a base that
// /{crate}/{version}/download is added to). HTTPS only, verified against the
// system's trust store plus an optional CA of the operator's; redirects stay
// on HTTPS. Only the registry's own answers decide where a download goes:
// the lock gives names and versions, which are checked crate-name and
// version text. A few downloads run at a time across the whole server.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "common/bytes.h"
#include "server/mutex.h"

namespace brax::server {

struct RegistrySettings {
  // The index's address, e.g. "https://index.crates.io/" ("sparse+" in
  // front is allowed, as cargo writes it).
  std::string url;
  std::filesystem::path extra_ca;  // PEM; empty: the system store alone
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // A whole download, config.json included.
  std::chrono::milliseconds transfer_timeout = std::chrono::seconds(120);
  std::uint64_t max_crate_size = std::uint64_t{64} << 20;  // bytes
};

enum class FetchEnd { kFetched, kNotFound, kUnreachable, kRefused };

struct FetchResult {
  FetchEnd end = FetchEnd::kUnreachable;
  Bytes body;          // the .crate when fetched
  std::string url;     // what was asked for
  std::string detail;  // why not, one line
};

// The index address `url` normalised ("sparse+" dropped, one trailing
// slash); nothing when it is not an https:// address.
std::optional<std::string> registry_index_url(std::string_view url);

class RegistryClient {
 public:
  // Fatal stop when the URL is not an https:// address or the CA file cannot
  // be read.
  explicit RegistryClient(RegistrySettings settings);
  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  const std::string& index_url() const { return index_; }

  // The .crate of `name` `version`, at most max_crate_size bytes. Waits for
  // a download slot first.
  FetchResult download(const std::string& name, const std::string& version,
                       const std::string& checksum);

 private:
  // The `dl` of config.json, fetched at first need and kept for a while.
  std::optional<std::string> download_template(std::string* error,
                                               FetchEnd* end);

  // The connections, TLS sessions and name look-ups all downloads share, so
  // a job's crates reuse the registry's connections instead of shaking
  // hands for each.
  struct Connections;
  const RegistrySettings settings_;
  const std::string index_;
  std::unique_ptr<Connections> connections_;
  std::string ca_pem_;  // the extra CA's text, or ""
  std::counting_semaphore<> slots_{4};
  Mutex mutex_;  // guards the two below
  std::string template_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point template_time_ GUARDED_BY(mutex_);
};

}  // namespace brax::server
