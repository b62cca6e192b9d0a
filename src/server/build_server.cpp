#include "server/build_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/fatal.h"
#include "server/build_cache.h"
#include "server/build_runner.h"
#include "server/executor.h"
#include "server/job_store.h"
#include "server/routes.h"
#include "server/slurm_executor.h"
#include "server/toolchain.h"
#include "server/worker_pool.h"

namespace brax::server {
namespace {

// Every status that carries no body of ours (404 for an unknown path, 413 for
// a body over the limit, ...) still answers with a JSON error.
std::string default_error(int status, std::size_t max_body) {
  switch (status) {
    case 404:
      return "No such resource; the service answers POST /compile, /status "
             "and /download";
    case 413:
      return "The request body is larger than the limit of " +
             std::to_string(max_body) + " bytes";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// Creates <state dir>/jobs (and the state directory) when missing.
std::filesystem::path make_jobs_directory(
    const std::filesystem::path& state_dir) {
  const std::filesystem::path jobs = state_dir / "jobs";
  std::error_code error;
  std::filesystem::create_directories(jobs, error);
  if (error) fatal_stop("Failed to create " + jobs.string(), error.message());
  // Keys, the job database and every job live here: nobody but the server
  // may even list it.
  for (const auto& directory : {state_dir, jobs})
    if (::chmod(directory.c_str(), 0700) != 0)
      fatal_stop_errno("Failed to make " + directory.string() + " private",
                       errno);
  return jobs;
}

// The directories of the toolchain's programs that the sandbox does not show
// anyway (it shows /usr and the /bin links).
std::vector<std::filesystem::path> toolchain_directories(
    const Toolchain& toolchain) {
  std::vector<std::filesystem::path> directories;
  for (const std::filesystem::path& program :
       {toolchain.cargo, toolchain.rustc}) {
    if (!program.is_absolute()) continue;
    const std::filesystem::path directory = program.parent_path();
    const std::string text = directory.string();
    if (text.starts_with("/usr/") || text == "/bin" || text == "/sbin")
      continue;
    if (std::find(directories.begin(), directories.end(), directory) ==
        directories.end())
      directories.push_back(directory);
  }
  return directories;
}

// Runs one trivial build in the sandbox, so a host where it cannot work
// (no user namespaces, no bwrap, a build user that cannot reach the system)
// is told at start rather than at every job.
void check_sandbox(const BuildSettings& build,
                   const std::filesystem::path& jobs_directory) {
  if (build.sandbox.mode == SandboxMode::kNone) return;
  const std::filesystem::path probe = jobs_directory / "sandbox-check";
  std::error_code error;
  std::filesystem::create_directories(probe, error);
  give_to_build_user(probe, build.identity);
  const BuildSpec spec{{"/bin/sh", "-c", "test -w ."}, probe, {}, {}};
  const std::atomic<bool> stop{false};
  std::string output;
  const BuildResult result = run_build(
      prepare_launch(build.sandbox, build.identity, spec, CgroupCover{}),
      std::chrono::seconds(30), stop,
      [&output](std::string_view text) { output += text; });
  remove_directory(probe);
  if (result.end != BuildEnd::kSucceeded)
    fatal_stop("Failed to run a build in the bubblewrap sandbox (" +
                   result.summary + "): " + output,
               "install bubblewrap and create the build user with "
               "scripts/install-deps.sh, or start with --sandbox none on a "
               "host without user namespaces");
}

}  // namespace

struct BuildServer::Impl {
  Impl(const ServerOptions& server_options,
       const std::filesystem::path& certificate,
       const std::filesystem::path& key)
      : options(server_options),
        jobs_directory(make_jobs_directory(options.state_dir)),
        https(certificate.c_str(), key.c_str()),
        store(options.state_dir / "jobs.db",
              {options.max_log, options.max_queued, options.max_jobs}),
        routes(store, jobs_directory, options.profile, options.max_unpacked),
        toolchain(find_toolchain(options.cargo, options.target)),
        cache(options.state_dir / "cache", options.cache_size) {}

  void set_up();
  std::vector<JobRecord> recover_jobs();
  void keep_house();

  const ServerOptions options;
  const std::filesystem::path jobs_directory;
  httplib::SSLServer https;
  JobStore store;
  Routes routes;
  const Toolchain toolchain;
  BuildCache cache;
  std::unique_ptr<Executor> executor;
  std::unique_ptr<WorkerPool> workers;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool serving = false;
  std::thread housekeeper;
};

void BuildServer::Impl::set_up() {
  if (!https.is_valid())
    fatal_stop("Failed to load the server certificate and key",
               "check " + std::string("the files given or the state "
                                      "directory's server.pem and "
                                      "server-key.pem"));
  if (SSL_CTX_set_min_proto_version(https.ssl_context(), TLS1_2_VERSION) != 1)
    fatal_stop(UNEXPECTED_FAILURE, "SSL_CTX_set_min_proto_version");

  BuildSettings build{options.build_command.empty()
                          ? cargo_build_command(toolchain)
                          : options.build_command,
                      options.job_timeout,
                      options.sandbox,
                      {},
                      options.disk_budget,
                      toolchain_directories(toolchain)};
  if (!options.crates_dir.empty())
    build.read_only.push_back(options.crates_dir);
  build.sandbox.state_dir = options.state_dir;
  if (build.sandbox.mode == SandboxMode::kNone)
    std::fprintf(stderr, "brax_server: %s\n", unsandboxed_warning().c_str());
  else
    build.identity = resolve_build_identity(build.sandbox);
  if (options.executor == "local") check_sandbox(build, jobs_directory);

  // The library's default also sets SO_REUSEPORT, which would let a second
  // server bind the same port and take a share of the clients' requests.
  https.set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  https.set_payload_max_length(options.max_body);
  const auto json_reply = [](httplib::Response& response, const Reply& reply) {
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  };
  https.Post("/compile", [this, json_reply](const httplib::Request& request,
                                            httplib::Response& response) {
    json_reply(response, routes.compile(request.body, ""));
  });
  https.Post("/status", [this, json_reply](const httplib::Request& request,
                                           httplib::Response& response) {
    json_reply(response, routes.status(request.body, ""));
  });
  https.Post("/download", [this, json_reply](const httplib::Request& request,
                                             httplib::Response& response) {
    json_reply(response, routes.download(request.body, ""));
  });
  https.set_error_handler([this, json_reply](const httplib::Request&,
                                             httplib::Response& response) {
    if (!response.body.empty()) return;
    json_reply(response,
               error_reply(response.status,
                           default_error(response.status, options.max_body)));
  });
  if (options.log_requests)
    https.set_logger(
        [](const httplib::Request& request, const httplib::Response& response) {
          std::printf("%s %s %d\n", request.method.c_str(),
                      request.path.c_str(), response.status);
        });

  if (options.executor == "slurm")
    executor = make_slurm_executor(
        build, SlurmSettings{options.slurm_partition, options.slurm_account,
                             options.slurm_mem, options.slurm_cpus,
                             options.state_dir / "slurm"});
  else
    executor = make_local_executor(std::move(build));
  CacheSetup setup;
  setup.environment = toolchain_environment(toolchain);
  setup.cargo_config = crate_source_config(options.crates_dir);
  setup.target = options.target;
  setup.profile = options.profile;
  workers =
      std::make_unique<WorkerPool>(store, *executor, cache, std::move(setup),
                                   recover_jobs(), options.workers);
  housekeeper = std::thread([this] { keep_house(); });
}

// The jobs of an earlier start as the database holds them: finished ones stay
// for their download, queued ones wait for a worker again. A build that ran
// on this machine died with that server and fails with a line saying so; one
// its executor keeps running is returned to be followed again.
std::vector<JobRecord> BuildServer::Impl::recover_jobs() {
  std::vector<JobRecord> resumed;
  for (JobRecord& job : store.jobs_in_state(JobState::kRunning)) {
    if (job.executor == executor->name() && executor->outlives_server()) {
      resumed.push_back(std::move(job));
      continue;
    }
    store.append_log(job.id,
                     "[brax_server] build failed: the server restarted while "
                     "the build ran\n",
                     true);
    remove_directory(job.directory);
    store.finish(job.id, false);
  }
  // Directories without a job: uploads the server was killed in the middle
  // of, or jobs removed while it could not delete their files.
  const std::vector<std::filesystem::path> known = store.directories();
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(jobs_directory, error)) {
    if (std::find(known.begin(), known.end(), entry.path()) == known.end())
      remove_directory(entry.path());
  }
  return resumed;
}

void BuildServer::Impl::keep_house() {
  const auto interval = std::clamp<Clock::duration>(
      options.idle_timeout / 4, std::chrono::milliseconds(50),
      std::chrono::seconds(5));
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, interval, [this] { return stopping; })) {
    lock.unlock();
    const Expired expired = store.expire(Clock::now(), options.idle_timeout);
    for (const auto& directory : expired.directories)
      remove_directory(directory);
    for (const std::string& id : expired.running) workers->stop_build(id);
    lock.lock();
  }
}

BuildServer::BuildServer(const ServerOptions& options,
                         const std::filesystem::path& certificate,
                         const std::filesystem::path& key)
    : impl_(std::make_unique<Impl>(options, certificate, key)) {
  impl_->set_up();
}

BuildServer::~BuildServer() {
  stop();
  impl_->housekeeper.join();
  impl_->workers.reset();
}

std::string BuildServer::build_setup() const {
  const Toolchain& toolchain = impl_->toolchain;
  const ServerOptions& options = impl_->options;
  std::string text = "brax_server builds with " + toolchain.cargo.string();
  if (!toolchain.rustc.empty()) text += " and " + toolchain.rustc.string();
  text += " for " + (toolchain.target.empty() ? std::string("the host")
                                              : toolchain.target);
  text += options.crates_dir.empty()
              ? ", no local crate directory"
              : ", crates from " + options.crates_dir.string();
  return text;
}

int BuildServer::bind() {
  const ServerOptions& options = impl_->options;
  const int port = options.port == 0
                       ? impl_->https.bind_to_any_port(options.host)
                       : (impl_->https.bind_to_port(options.host, options.port)
                              ? options.port
                              : -1);
  if (port < 0)
    fatal_stop("Failed to listen on " + options.host + " port " +
                   std::to_string(options.port),
               "the address is in use or not available");
  return port;
}

void BuildServer::serve() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->serving = true;
  }
  impl_->https.listen_after_bind();
  std::lock_guard lock(impl_->mutex);
  impl_->serving = false;
}

void BuildServer::stop() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  impl_->wake.notify_all();
  // serve() may have been entered but not yet reached its accept loop, where
  // a stop request would be missed.
  while (impl_->serving) {
    lock.unlock();
    impl_->https.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.lock();
  }
}

}  // namespace brax::server
