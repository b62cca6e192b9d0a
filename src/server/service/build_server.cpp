#include "server/service/build_server.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "common/fatal.h"
#include "server/cache/build_cache.h"
#include "server/crates/crate_intake.h"
#include "server/executors/executor.h"
#include "server/executors/slurm_executor.h"
#include "server/http/http_listener.h"
#include "server/http/request_body.h"
#include "server/http/routes.h"
#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_store.h"
#include "server/jobs/worker_pool.h"
#include "server/layers/layer_store.h"
#include "server/mutex.h"
#include "server/ops/health.h"
#include "server/ops/job_ledger.h"
#include "server/ops/metrics.h"
#include "server/ops/ops_routes.h"
#include "server/provenance/job_provenance.h"
#include "server/provenance/signing_key.h"
#include "server/sandbox/build_cgroup.h"
#include "server/sandbox/build_environment.h"
#include "server/sandbox/build_runner.h"
#include "server/sandbox/toolchain.h"
#include "server/sandbox/toolchain_pin.h"
#include "server/service/build_check.h"
#include "server/start_up.h"
#include "server/tls/certificates.h"

namespace brax::server {
namespace {

// How often readiness is checked: /readyz turns within this and one round of
// the checks.
constexpr auto kHealthInterval = std::chrono::seconds(2);

ListenerSettings listener_settings(const ServerOptions& options,
                                   const std::filesystem::path& certificate,
                                   const std::filesystem::path& key) {
  ListenerSettings settings;
  for (const ServedPort& port : served_ports(options))
    settings.ports.push_back({port.host, port.port, port.target});
  settings.target_names = options.target_names;
  settings.certificate = certificate;
  settings.key = key;
  settings.client_ca = options.client_ca;
  settings.handshake_timeout = options.handshake_timeout;
  settings.header_timeout = options.header_timeout;
  settings.body_timeout = options.body_timeout;
  settings.max_connections = options.max_connections;
  settings.max_body_memory = options.max_body_memory;
  settings.request_threads = options.request_threads;
  settings.log_requests = options.log_requests;
  settings.client_crl = client_crl_path(options.state_dir);
  settings.client_crl_in_force = client_crl_in_force_path(options.state_dir);
  settings.max_connection_age = options.max_connection_age;
  settings.max_connection_requests = options.max_connection_requests;
  settings.control_socket = control_socket_path(options);
  if (!options.operator_group.empty()) {
    const group* found = ::getgrnam(options.operator_group.c_str());
    if (found == nullptr)
      fatal_stop("Failed to find the group " + options.operator_group,
                 "--operator-group names a group of this host");
    settings.operator_group = found->gr_gid;
  }
  if (!options.metrics_listen.empty()) {
    const std::size_t colon = options.metrics_listen.rfind(':');
    std::string host = options.metrics_listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    // Whoever reaches it is not asked who they are: only the host's own.
    if (!is_loopback_host(host))
      fatal_stop("Failed to serve --metrics-listen " + options.metrics_listen,
                 "it answers without authentication, so only on a loopback "
                 "address (127.0.0.1, ::1, localhost)");
    settings.monitoring_host = host;
    settings.monitoring_port =
        std::stoi(options.metrics_listen.substr(colon + 1));
  }
  return settings;
}

// Creates <state dir>/jobs (and the state directory) when missing.
std::filesystem::path make_jobs_directory(
    const std::filesystem::path& state_dir) {
  const std::filesystem::path jobs = state_dir / "jobs";
  make_directories_at_start(jobs);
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

// Where the Slurm executor keeps its batch scripts, output and result
// files.
std::filesystem::path slurm_directory(const std::filesystem::path& state_dir) {
  return state_dir / "slurm";
}

// The path of this program's executable.
std::filesystem::path own_program() {
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    fatal_stop("Failed to find this program's path (give --slurm-program)",
               error.message());
  return program;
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
  if (error) {
    // A full disk, most likely: the server still starts, for the jobs it
    // holds, and the first build shows what the sandbox says.
    std::fprintf(stderr,
                 "brax_server: the sandbox is not tried at start: cannot "
                 "create %s: %s\n",
                 probe.c_str(), error.message().c_str());
    return;
  }
  const std::atomic<bool> stop{false};
  std::string no_user;
  const std::optional<BuildUserLease> user =
      lease_build_user(build.users, stop, &no_user);
  if (!user) fatal_stop("Failed to prepare the sandbox check", no_user);
  if (const Outcome handed = give_to_build_user(probe, user->identity());
      !handed.ok())
    fatal_stop("Failed to prepare the sandbox check", handed.reason());
  // Also that the root is read-only and a user namespace cannot be made.
  const BuildSpec spec{{"/bin/sh", "-c",
                        "test -w . && ! touch /brax-check 2>/dev/null && "
                        "! unshare --user true 2>/dev/null"},
                       probe,
                       {},
                       {}};
  std::string output;
  // Under the builds' own limits, in a group of its own where builds get
  // one, so a memory limit fails it only where it would fail every build.
  // Named for this process: servers starting together on one host (tests
  // run in parallel) must not remove each other's check.
  const std::string group = "sandbox-check-" + std::to_string(::getpid());
  remove_build_cgroup(group);
  BuildResult result{BuildEnd::kNotStarted, ""};
  {
    const BuildCgroup cgroup(group, build.sandbox.limits);
    Launch launch =
        prepare_launch(build.sandbox, user->identity(), spec, cgroup.covers());
    launch.cgroup_procs = cgroup.procs_files();
    result = run_build(launch, std::chrono::seconds(30), stop,
                       [&output](std::string_view text) { output += text; });
    if (cgroup.out_of_memory_kills() > 0)
      result.summary = "out of memory under the builds' limit of " +
                       std::to_string(build.sandbox.limits.memory >> 20) +
                       " MiB (--build-memory), " + result.summary;
  }
  remove_directory(probe);
  if (result.end != BuildEnd::kSucceeded)
    fatal_stop("Failed to run a build in the bubblewrap sandbox (" +
                   result.summary + "): " + output,
               "install bubblewrap and create the build user with "
               "scripts/install-deps.sh, or start with --sandbox none on a "
               "host without user namespaces");
}

// The chosen cargo and its rustc in the sandbox, so a toolchain that cannot
// build (a rustup proxy without a default toolchain, a target without its
// standard library) stops the server at start rather than every job.
void check_toolchain(const BuildSettings& build, const Toolchain& toolchain,
                     const std::filesystem::path& jobs_directory,
                     std::uint64_t min_free) {
  const ToolchainTrial trial =
      try_toolchain(build, toolchain, jobs_directory, min_free);
  if (!trial.failure.empty()) fatal_stop(trial.failure, trial.advice);
}

// `toolchain` building for `target` ("" for its own platform).
Toolchain for_target(Toolchain toolchain, const std::string& target) {
  toolchain.target = target;
  return toolchain;
}

// The toolchains a job may build with: the default (--cargo) first, then
// each --toolchain, every one identified by its rustc. A default whose
// rustc does not answer holds no job to its pins (a server with another
// build command may have none); a --toolchain that does not is a fatal stop.
std::vector<Toolchain> offered_toolchains(const ServerOptions& options,
                                          const Toolchain& default_toolchain) {
  std::vector<Toolchain> offered = {default_toolchain};
  if (const std::string failure = identify_toolchain(offered.front());
      !failure.empty() && !options.toolchains.empty())
    fatal_stop("Failed to identify the default toolchain " +
                   default_toolchain.cargo.string(),
               failure);
  for (const auto& [name, cargo] : options.toolchains) {
    Toolchain toolchain = find_toolchain(cargo, options.target);
    toolchain.name = name;
    if (const std::string failure = identify_toolchain(toolchain);
        !failure.empty())
      fatal_stop("Failed to identify the toolchain " + name + " (" +
                     cargo.string() + ")",
                 failure);
    offered.push_back(std::move(toolchain));
  }
  return offered;
}

// Each toolchain's label by its name, for the job lines.
std::map<std::string, std::string> toolchain_labels(
    const std::vector<Toolchain>& toolchains) {
  std::map<std::string, std::string> labels;
  for (const Toolchain& toolchain : toolchains)
    labels[toolchain.name] = toolchain_label(toolchain);
  return labels;
}

// The server's log: standard output, one line at a time.
void write_log_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
}

// The intake's settings: the store in the state directory, Debian's crates
// and the registry, if any.
IntakeSettings intake_settings(const ServerOptions& options) {
  IntakeSettings settings;
  settings.directory = options.state_dir / "crates";
  if (options.sandbox.mode != SandboxMode::kNone)
    settings.shown_at = kSandboxCrateStore;
  settings.store_size = options.crate_store_size;
  settings.debian_dir = options.crates_dir;
  if (!options.registry.empty()) {
    RegistrySettings registry;
    registry.url = options.registry;
    registry.extra_ca = options.registry_ca;
    registry.transfer_timeout = options.fetch_timeout;
    registry.max_crate_size = options.crate_max_size;
    settings.registry = registry;
  }
  return settings;
}

// Which limits are in force here and which are not, said once at start.
std::string describe_confinement(const BuildSettings& build, bool on_slurm) {
  const SandboxSettings& sandbox = build.sandbox;
  const BuildLimits& limits = sandbox.limits;
  std::string text = "builds: ";
  if (sandbox.mode == SandboxMode::kNone) {
    text += "NOT sandboxed (--sandbox none)";
  } else {
    text += "bubblewrap, no user namespaces inside, root read-only";
    if (on_slurm)
      text += ", on Slurm nodes (each node picks its build users)";
    else if (build.users.empty())
      text += ", as the server's own user (not root: one uid for every build)";
    else
      text += ", " + std::to_string(build.users.size()) + " build user" +
              (build.users.size() == 1 ? " (shared by every build)" : "s");
    text += "; /tmp " + std::to_string(tmp_size(limits) >> 20) +
            " MiB, /dev/shm " + std::to_string(shm_size(limits) >> 20) + " MiB";
  }
  static std::atomic<int> probes{0};
  const BuildCgroup probe("start-up-check-" + std::to_string(::getpid()) + "-" +
                              std::to_string(++probes),
                          limits);
  const CgroupCover cover = probe.covers();
  text += "; memory " + std::to_string(limits.memory >> 20) + " MiB " +
          (cover.memory ? "per build (cgroup)"
                        : "per process only (RLIMIT_AS, no cgroup)");
  text += "; tasks " + std::to_string(limits.processes) + " " +
          (cover.processes ? "per build (cgroup)"
                           : "per user only (RLIMIT_NPROC, no cgroup)");
  text += "; CPU " + std::to_string(limits.cpu.count()) + " s; disk " +
          std::to_string(limits.disk >> 20) + " MiB per job; artifacts " +
          std::to_string(build.max_artifacts >> 20) + " MiB";
  return text;
}

// Room kept for the job database on a full disk: many commits of logs and
// states, a few MiB.
constexpr std::uint64_t kReserveBytes = std::uint64_t{8} << 20;

StoreLimits store_limits(const ServerOptions& options) {
  StoreLimits limits;
  limits.max_log = options.max_log;
  limits.max_queued = options.max_queued;
  limits.max_jobs = options.max_jobs;
  limits.client_jobs = options.client_jobs;
  limits.client_queue = options.client_queue;
  limits.client_builds = options.client_builds;
  limits.disk_budget = options.disk_budget;
  limits.client_disk =
      options.client_disk != 0 ? options.client_disk : options.disk_budget / 4;
  limits.download_grace = options.download_grace;
  return limits;
}

// The reserve, made or found; on a file system already under its minimum
// the server still starts, for the jobs it holds, and says why it takes no
// uploads. The reserve is then freed first, so the database can open.
DiskReserve& hold_reserve(DiskReserve& reserve, const std::string& state_dir) {
  if (reserve.restore() && reserve.room_for(0)) return reserve;
  const std::optional<std::uint64_t> free = free_bytes(state_dir);
  reserve.release();
  std::fprintf(stderr,
               "brax_server: the file system of %s is full (%s bytes free, "
               "%llu wanted by --min-free-disk): jobs held are still served, "
               "new uploads are refused until there is room\n",
               state_dir.c_str(),
               free ? std::to_string(*free).c_str() : "unknown",
               static_cast<unsigned long long>(reserve.min_free()));
  return reserve;
}

}  // namespace

struct BuildServer::Impl {
  Impl(const ServerOptions& server_options,
       const std::filesystem::path& certificate,
       const std::filesystem::path& key)
      : options(server_options),
        jobs_directory(make_jobs_directory(options.state_dir)),
        reserve(options.state_dir / "disk-reserve", kReserveBytes,
                options.min_free_disk),
        store(options.state_dir / "jobs.db", store_limits(options),
              hold_reserve(reserve, options.state_dir)),
        routes(
            store, reserve, jobs_directory, options.profile,
            {options.max_unpacked, options.max_entries},
            [this](const std::filesystem::path& project,
                   const std::string& target) {
              return plan_job(project, target);
            },
            [this](const JobRecord& job) { ledger.refused(job); }),
        toolchain(find_toolchain(options.cargo, options.target)),
        toolchains(offered_toolchains(options, toolchain)),
        cache(options.state_dir / "cache", options.cache_size),
        layers(options.state_dir / "layers", options.layer_store_size),
        intake(intake_settings(options)),
        metrics(served_targets(options)),
        ledger(metrics, store, unnamed_target(options),
               toolchain_label(toolchains.front()), write_log_line,
               toolchain_labels(toolchains)),
        listener(std::make_unique<HttpListener>(
            listener_with_metrics(certificate, key), route_table())) {}

  ListenerSettings listener_with_metrics(
      const std::filesystem::path& certificate,
      const std::filesystem::path& key) {
    ListenerSettings settings = listener_settings(options, certificate, key);
    settings.metrics = &metrics;
    return settings;
  }

  // Every route of the service, in one place: the client's three, then the
  // operator's (also on the control socket), then the scrape and the probes
  // (also on the monitoring listener).
  std::map<std::string, Route> route_table() {
    const auto route = [this](std::size_t max_body, auto answer) {
      return Route{max_body, [this, answer](const std::string& body,
                                            const std::string& identity,
                                            const std::string&) {
                     return (routes.*answer)(body, identity);
                   }};
    };
    Route compile;
    compile.max_body = options.max_body;
    // The job builds for the target of the port (or server name) it came in
    // by.
    compile.answer = [this](const std::string& body,
                            const std::string& identity,
                            const std::string& target) {
      Reply reply = routes.compile(body, identity, target);
      if (reply.status == 200)
        ledger.submitted(id_in(reply.body.text()), body.size());
      return reply;
    };
    Route download = route(options.max_poll_body, &Routes::download);
    download.answer = [this](const std::string& body,
                             const std::string& identity, const std::string&) {
      Reply reply = routes.download(body, identity);
      // Counted once the whole reply went out, as the store counts it: a
      // download cut short is asked for again.
      if (reply.status == 200)
        reply.on_sent = [this, id = id_in(body), bytes = reply.body.size(),
                         recorded = std::move(reply.on_sent)] {
          ledger.downloaded(id, bytes);
          if (recorded) recorded();
        };
      return reply;
    };
    const auto ops_route = [this](const char* method, Access access,
                                  std::size_t max_body, auto answer) {
      Route route;
      route.max_body = max_body;
      route.method = method;
      route.access = access;
      route.answer = [this, answer](const std::string& body, const std::string&,
                                    const std::string&) {
        return answer(*ops, body);
      };
      return route;
    };
    const auto get = [&](Access access, Reply (OpsRoutes::*answer)() const,
                         bool monitoring = false) {
      Route route = ops_route("GET", access, options.max_poll_body,
                              [answer](OpsRoutes& ops, const std::string&) {
                                return (ops.*answer)();
                              });
      route.monitoring = monitoring;
      return route;
    };
    return {
        {"/compile", std::move(compile)},
        {"/status", route(options.max_poll_body, &Routes::status)},
        {"/download", std::move(download)},
        {"/provenance", route(options.max_poll_body, &Routes::provenance)},
        {"/", get(Access::kOperator, &OpsRoutes::page)},
        {"/ops/page.js", get(Access::kOperator, &OpsRoutes::script)},
        {"/ops/jobs", get(Access::kOperator, &OpsRoutes::overview)},
        {"/ops/log", ops_route("POST", Access::kOperator, options.max_poll_body,
                               [](OpsRoutes& ops, const std::string& body) {
                                 return ops.log(body);
                               })},
        {"/ops/cancel",
         ops_route("POST", Access::kOperator, options.max_poll_body,
                   [](OpsRoutes& ops, const std::string& body) {
                     return ops.cancel(body);
                   })},
        {"/ops/list", get(Access::kOperator, &OpsRoutes::list)},
        {"/metrics", get(Access::kOperator, &OpsRoutes::metrics, true)},
        {"/livez", get(Access::kAnyone, &OpsRoutes::livez, true)},
        {"/readyz", get(Access::kAnyone, &OpsRoutes::readyz, true)},
        {"/favicon.ico", get(Access::kAnyone, &OpsRoutes::favicon)}};
  }

  // The id member of a body, or "".
  static std::string id_in(const std::string& body) {
    const BodyFields fields = read_body_fields(body, {"id"});
    const auto id = fields.values.find("id");
    return id == fields.values.end() ? std::string() : id->second;
  }

  void set_up();
  JobPlan plan_job(const std::filesystem::path& project,
                   const std::string& target) const;
  std::vector<JobRecord> recover_jobs();
  void keep_house();

  const ServerOptions options;
  const std::filesystem::path jobs_directory;
  DiskReserve reserve;
  JobStore store;
  Routes routes;
  const Toolchain toolchain;
  // The default toolchain (the one above, identified) and each --toolchain.
  const std::vector<Toolchain> toolchains;
  BuildCache cache;
  LayerStore layers;
  CrateIntake intake;
  ServiceMetrics metrics;
  JobLedger ledger;
  // Reset first when the server goes: that waits for the requests it is
  // answering, which use the routes and the store.
  std::unique_ptr<HttpListener> listener;
  std::unique_ptr<Executor> executor;
  // Signs each successful build's provenance record; never shown to builds.
  std::unique_ptr<SigningKey> signing_key;
  ProvenanceSetup provenance;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<HealthMonitor> health;
  std::unique_ptr<OpsRoutes> ops;

  // What confines the builds, for the start-up line.
  std::string confinement;
  // The ports bound, in the order of served_ports(options).
  std::vector<int> ports;

  Mutex mutex;
  ConditionVariable wake;
  bool stopping GUARDED_BY(mutex) = false;
  std::thread housekeeper;
};

void BuildServer::Impl::set_up() {
  BuildSettings build{options.build_command.empty()
                          ? cargo_build_command(toolchain)
                          : options.build_command,
                      options.job_timeout,
                      options.sandbox,
                      {},
                      // The budget across jobs is held when they are
                      // accepted: a running build is stopped by its own
                      // quota only.
                      0,
                      toolchain_directories(toolchain),
                      options.max_artifacts,
                      {}};
  if (!options.crates_dir.empty())
    build.read_only.push_back(options.crates_dir);
  // Each build sees its own job's seal, whose crates are the store's
  // entries hard-linked and links into crates_dir by its own path.
  build.crate_seals = intake.seals_directory();
  build.sandbox.state_dir = options.state_dir;
  const std::vector<std::string> targets = served_targets(options);
  for (const std::string& target : targets)
    for (const std::string& warning :
         check_cross_tools(for_target(toolchain, target)))
      std::fprintf(stderr, "brax_server: %s\n", warning.c_str());
  if (build.sandbox.mode == SandboxMode::kNone)
    std::fprintf(stderr, "brax_server: %s\n", unsandboxed_warning().c_str());

  if (options.executor == "slurm") {
    // The node's run-build looks the build user up and sets up the sandbox
    // there.
    std::filesystem::path program = options.slurm_program;
    if (program.empty()) program = own_program();
    executor = make_slurm_executor(
        build, SlurmSettings{options.slurm_partition, options.slurm_account,
                             options.slurm_mem, options.slurm_cpus,
                             slurm_directory(options.state_dir), program});
  } else {
    if (build.sandbox.mode != SandboxMode::kNone)
      build.users = build_user_pool(build.sandbox);
    check_sandbox(build, jobs_directory);
    // Every toolchain for every target: one that cannot build for a
    // port's target stops the server naming both.
    if (options.build_command.empty())
      for (const std::string& target : targets)
        for (const Toolchain& offered : toolchains)
          check_toolchain(build, for_target(offered, target), jobs_directory,
                          options.min_free_disk);
    executor = make_local_executor(build);
  }
  confinement = describe_confinement(build, options.executor == "slurm");
  std::vector<HealthCheck> checks = {
      {"job store",
       [this] {
         return store.answers()
                    ? std::string()
                    : std::string("the job database does not answer");
       }},
      {"state directory", [this] { return check_writable(options.state_dir); }},
      // A full disk: what is held is still served, uploads get 507.
      {"disk", [this] {
         if (reserve.room_for(0)) return std::string();
         const std::optional<std::uint64_t> free =
             free_bytes(options.state_dir);
         return "the state directory's file system has " +
                (free ? std::to_string(*free) : std::string("unknown")) +
                " bytes free, under --min-free-disk (" +
                std::to_string(reserve.min_free()) +
                "); uploads are refused until there is room";
       }}};
  if (options.executor != "slurm" && build.sandbox.mode != SandboxMode::kNone)
    checks.push_back({"sandbox", [] { return check_sandbox_program(); }});
  // Every (target, toolchain) a job may be planned with: the restarted
  // server finds each queued job's own.
  BuildSetups setups;
  const std::string unnamed = unnamed_target(options);
  for (const std::string& target : targets) {
    for (std::size_t i = 0; i < toolchains.size(); ++i) {
      const Toolchain offered = for_target(toolchains[i], target);
      CacheSetup setup;
      setup.environment = with_build_variables(toolchain_environment(offered),
                                               options.build_environment);
      setup.cargo_config = crate_source_config(options.crates_dir);
      setup.target = target;
      setup.profile = options.profile;
      setup.toolchain = offered.name;
      // The executor's own command is the default toolchain's for the
      // default target; any other carries its own (to Slurm's nodes too).
      if (options.build_command.empty() &&
          (i > 0 || target != toolchain.target))
        setup.command = cargo_build_command(offered);
      if (i > 0) setup.read_only = toolchain_directories(offered);
      if (options.build_command.empty())
        setup.cargo_command = cargo_build_command(offered);
      setup.compiler = toolchain_label(offered) + "\n" +
                       offered.cargo.string() + "\n" + offered.rustc.string();
      // Jobs of earlier versions name no target.
      if (target == unnamed) setups[{"", offered.name}] = setup;
      setups[{target, offered.name}] = std::move(setup);
    }
  }
  std::vector<JobRecord> resumed = recover_jobs();
  std::vector<std::string> sealed;
  for (const JobRecord& job : resumed)
    sealed.push_back(job.directory.filename().string());
  intake.remove_seals_except(sealed);
  signing_key = SigningKey::load_or_make(signing_directory(options.state_dir));
  provenance.key = signing_key.get();
  provenance.toolchain = toolchain;
  provenance.builder_id = provenance_builder_id(*signing_key);
  provenance.server_version = BRAX_VERSION;
  provenance.executor = options.executor;
  provenance.sandbox =
      options.sandbox.mode == SandboxMode::kNone ? "none" : "bubblewrap";
  provenance.profile = options.profile;
  provenance.command = build.command;
  for (const std::string& entry : options.build_environment)
    provenance.environment_names.push_back(entry.substr(0, entry.find('=')));
  BuildEvents events;
  events.started = [this](const JobRecord& job) { ledger.started(job); };
  events.ended = [this](const JobRecord& job, bool succeeded, bool warm) {
    ledger.ended(job, succeeded, warm);
  };
  workers = std::make_unique<WorkerPool>(
      store, *executor, cache, std::move(setups), std::move(resumed),
      options.workers, reserve, &intake, std::move(events), &provenance,
      &layers);
  health = std::make_unique<HealthMonitor>(std::move(checks), kHealthInterval);
  ServerFacts facts;
  facts.version = BRAX_VERSION;
  facts.toolchain = toolchain_label(toolchains.front());
  facts.target = unnamed;
  facts.targets = targets;
  facts.executor = options.executor;
  facts.workers = options.workers;
  facts.cache_limit = options.cache_size;
  facts.disk_budget = options.disk_budget;
  ops = std::make_unique<OpsRoutes>(
      store, ledger, metrics, *health, cache, options.state_dir,
      std::move(facts),
      [this](const std::string& id) { workers->stop_build(id); }, &layers);
  housekeeper = std::thread([this] { keep_house(); });
}

JobPlan BuildServer::Impl::plan_job(const std::filesystem::path& project,
                                    const std::string& target) const {
  JobPlan plan;
  plan.target = target;
  const ToolchainChoice choice =
      choose_toolchain(read_project_pins(project), toolchains);
  const Toolchain& chosen = toolchains[choice.toolchain];
  plan.toolchain = chosen.name;
  if (!choice.note.empty()) plan.notes += "[brax_server] " + choice.note + "\n";
  if (!choice.refusal.empty()) {
    plan.refusal = "not built: " + choice.refusal;
    return plan;
  }
  plan.notes += "[brax_server] toolchain: " + toolchain_label(chosen) + ", " +
                chosen.cargo.string() + ", for " +
                (target.empty() ? std::string("the host") : target) + "\n";
  return plan;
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
    // Started by a server that sent its builds to Slurm: the build still
    // runs on its node, for nobody.
    if (job.executor == "slurm") {
      const std::string cancelled =
          cancel_slurm_job(job, slurm_directory(options.state_dir));
      if (!cancelled.empty())
        store.append_log(job.id,
                         "[brax_server] Slurm job " + cancelled +
                             " cancelled: this server does not run its "
                             "builds on Slurm\n",
                         true);
    }
    remove_directory(job.directory);
    // Its control group outlived that server too.
    if (job.executor == "local")
      remove_build_cgroup(job.directory.filename().string());
    job.reason = "the server restarted while the build ran";
    store.finish(job.id, false, job.reason);
    // Counted and listed among the recent builds as any failed one.
    job.state = JobState::kFailed;
    ledger.ended(job, false, false);
  }
  // Directories without a job: uploads the server was killed in the middle
  // of, or jobs removed while it could not delete their files.
  const std::optional<std::vector<std::filesystem::path>> known =
      store.directories();
  if (!known) return resumed;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(jobs_directory, error)) {
    if (std::find(known->begin(), known->end(), entry.path()) == known->end())
      remove_directory(entry.path());
  }
  return resumed;
}

void BuildServer::Impl::keep_house() {
  const auto interval = std::clamp<Clock::duration>(
      std::min(options.idle_timeout, options.download_grace) / 4,
      std::chrono::milliseconds(50), std::chrono::seconds(5));
  MutexLock lock(mutex);
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + interval;
    while (!stopping &&
           wake.wait_until(lock, due) == std::cv_status::no_timeout) {
    }
    if (stopping) return;
    lock.unlock();
    const Expired expired = store.expire(Clock::now(), options.idle_timeout);
    for (const auto& directory : expired.directories)
      remove_directory(directory);
    for (const std::string& id : expired.running) workers->stop_build(id);
    for (const std::string& id : store.take_cancel_requests())
      ops->cancel_job(id);
    // A failing database settles nothing: the jobs may all still be there.
    if (const auto jobs = store.all_jobs()) {
      std::set<std::string> kept;
      for (const JobRecord& job : *jobs) kept.insert(job.id);
      ledger.settle(kept);
    }
    // Space freed meanwhile (jobs gone, the operator's hand) takes uploads
    // again.
    reserve.restore();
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
  impl_->listener.reset();
  impl_->housekeeper.join();
  impl_->workers.reset();
}

std::string BuildServer::build_setup() const {
  const Toolchain& toolchain = impl_->toolchain;
  const ServerOptions& options = impl_->options;
  std::string text = "brax_server builds with " + toolchain.cargo.string();
  if (!toolchain.rustc.empty()) text += " and " + toolchain.rustc.string();
  std::string targets;
  for (const std::string& target : served_targets(options))
    targets += (targets.empty() ? "" : ", ") +
               (target.empty() ? std::string("the host") : target);
  text += " for " + targets;
  text += options.crates_dir.empty()
              ? ", no local crate directory"
              : ", crates from " + options.crates_dir.string();
  text += options.registry.empty()
              ? ", fetching no crates"
              : ", locked crates fetched from " + options.registry;
  return text + "\n" + impl_->confinement +
         "\nbuilds' provenance is signed with the Ed25519 key " +
         impl_->signing_key->key_id() +
         " (public key: " + signing_public_key(options.state_dir).string() +
         ")";
}

int BuildServer::bind() {
  impl_->ports = impl_->listener->bind();
  return impl_->ports.front();
}

const std::vector<int>& BuildServer::ports() const { return impl_->ports; }

int BuildServer::monitoring_port() const {
  return impl_->listener->monitoring_port();
}

void BuildServer::serve() { impl_->listener->serve(); }

void BuildServer::stop() {
  {
    MutexLock lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->listener->stop();
}

}  // namespace brax::server
