#include "server/ops/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/text.h"
#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_store.h"
#include "server/ops/control_client.h"
#include "server/tls/certificates.h"

namespace brax::server {
namespace {

std::filesystem::path database_of(const std::filesystem::path& state_dir) {
  return state_dir / "jobs.db";
}

// Nothing to list or cancel without a database; opening one would make it.
// One the caller may not use is named as such, not taken for a missing one.
bool have_database(const std::filesystem::path& state_dir) {
  const std::filesystem::path database = database_of(state_dir);
  std::error_code error;
  const bool exists = std::filesystem::exists(database, error);
  if (!error && !exists) {
    std::fprintf(stderr, "brax_server: no job database in %s\n",
                 state_dir.c_str());
    return false;
  }
  // SQLite writes beside the database (its WAL) even to read it.
  if (!error && ::access(database.c_str(), R_OK | W_OK) != 0)
    error = std::error_code(errno, std::generic_category());
  if (!error) return true;
  std::fprintf(stderr,
               "brax_server: cannot use the job database %s: %s (run this "
               "as the server's user, e.g. runuser -u brax-server -- "
               "brax_server ...)\n",
               database.c_str(), error.message().c_str());
  return false;
}

std::string age_text(Clock::time_point since, Clock::time_point now) {
  if (since == Clock::time_point{}) return "-";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  if (seconds < 120) return std::to_string(seconds) + "s";
  if (seconds < 7200) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds / 3600) + "h";
}

bool check_name(const std::string& name) {
  if (is_client_name(name)) return true;
  std::fprintf(stderr,
               "brax_server: a client name is 1 to 64 letters, digits, "
               "'.', '_' and '-', not \"%s\"\n",
               name.c_str());
  return false;
}

}  // namespace

int issue_client_command(const std::filesystem::path& state_dir,
                         const std::string& name, bool operator_role,
                         const std::filesystem::path& client_ca) {
  if (!check_name(name)) return 2;
  const ClientFiles files = issue_client_certificate(
      state_dir / "tls", state_dir / "clients", name, operator_role);
  std::printf(
      "%s certificate for %s:\n"
      "  export BRAX_CLIENT_CERT=%s\n"
      "  export BRAX_CLIENT_KEY=%s\n",
      operator_role ? "Operator" : "Client", name.c_str(),
      files.client_certificate.c_str(), files.client_key.c_str());
  if (!files.bundle.empty())
    std::printf(
        "For a browser (the status page): %s, password %s\n"
        "  (shown only now; issue the certificate again if it is lost)\n",
        files.bundle.c_str(), files.bundle_password.c_str());
  if (client_ca != files.ca_certificate)
    std::printf("Start the server with --client-ca %s\n",
                files.ca_certificate.c_str());
  return 0;
}

int revoke_client_command(const std::filesystem::path& state_dir,
                          const std::string& name) {
  if (!check_name(name)) return 2;
  const std::filesystem::path crl = client_crl_path(state_dir);
  const int revoked = revoke_client_certificates(
      state_dir / "tls", state_dir / "clients", name, crl);
  if (revoked == 0) {
    std::fprintf(stderr,
                 "brax_server: no certificate of %s that is not revoked "
                 "already\n",
                 name.c_str());
    return 1;
  }
  std::printf(
      "Revoked %d certificate%s of %s in %s; a server started with this "
      "state directory's --client-ca refuses them from its next handshake.\n",
      revoked, revoked == 1 ? "" : "s", name.c_str(), crl.c_str());
  return 0;
}

namespace {

// One row of the jobs command, as printed. Every text here may have been
// chosen by a client (the package name, the certificate's subject) and goes
// out through shown().
struct JobRow {
  std::string id;
  std::string state;
  Clock::time_point submitted{};
  Clock::time_point started{};
  Clock::time_point ended{};
  std::string package;
  std::string owner;
  std::string target;     // its triple, or host
  std::string toolchain;  // --toolchain's name, or default
};

// Escaped: none can forge a row or reach the operator's terminal.
std::string shown(const std::string& text) { return escape_unprintable(text); }

// A job's target and toolchain as the rows show them.
std::string target_word(const std::string& target) {
  return target.empty() ? "host" : target;
}
std::string toolchain_word(const std::string& toolchain) {
  return toolchain.empty() ? "default" : toolchain;
}

void print_jobs(const std::vector<JobRow>& rows, Clock::time_point now) {
  // The target column fits armv7-unknown-linux-gnueabihf.
  std::printf("%-32s  %-8s  %-8s  %-8s  %-8s  %-20s  %-29s  %-10s  %s\n", "ID",
              "STATE", "SUBMIT", "START", "END", "PACKAGE", "TARGET",
              "TOOLCHAIN", "OWNER");
  for (const JobRow& job : rows)
    std::printf("%-32s  %-8s  %-8s  %-8s  %-8s  %-20s  %-29s  %-10s  %s\n",
                shown(job.id).c_str(), job.state.c_str(),
                age_text(job.submitted, now).c_str(),
                age_text(job.started, now).c_str(),
                age_text(job.ended, now).c_str(), shown(job.package).c_str(),
                shown(target_word(job.target)).c_str(),
                shown(toolchain_word(job.toolchain)).c_str(),
                job.owner.empty() ? "-" : shown(job.owner).c_str());
}

Clock::time_point from_epoch_ms(std::int64_t ms) {
  return ms == 0 ? Clock::time_point{}
                 : Clock::time_point{} + std::chrono::milliseconds(ms);
}

// Whether the command asks the running server (true, with *reply set), or
// the server is not there and the command may read the state directory
// itself (false, nothing printed). Any other failure prints why and sets
// *reply's status to 0.
bool ask_server(const std::filesystem::path& socket, const std::string& method,
                const std::string& target, const std::string& body,
                ControlReply* reply) {
  ControlFailure failure{};
  std::string error;
  std::optional<ControlReply> answered =
      control_request(socket, method, target, body, &failure, &error);
  if (answered) {
    *reply = std::move(*answered);
    return true;
  }
  if (failure == ControlFailure::kNotServing) return false;
  std::fprintf(stderr, "brax_server: %s\n", error.c_str());
  reply->status = 0;
  return true;
}

// The server's error message in a reply, or its status.
std::string error_in(const ControlReply& reply) {
  const nlohmann::json parsed =
      nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") &&
      parsed["error"].is_string())
    return parsed["error"].get<std::string>();
  return "the server answered " + std::to_string(reply.status);
}

std::vector<JobRow> rows_of(const nlohmann::json& jobs) {
  std::vector<JobRow> rows;
  for (const nlohmann::json& job : jobs) {
    if (!job.is_object()) continue;
    rows.push_back({job.value("id", ""), job.value("state", ""),
                    from_epoch_ms(job.value("submitted_ms", std::int64_t{0})),
                    from_epoch_ms(job.value("started_ms", std::int64_t{0})),
                    from_epoch_ms(job.value("ended_ms", std::int64_t{0})),
                    job.value("package", ""), job.value("owner", ""),
                    job.value("target", ""), job.value("toolchain", "")});
  }
  return rows;
}

}  // namespace

int list_jobs_command(const std::filesystem::path& state_dir,
                      const std::filesystem::path& control_socket) {
  ControlReply reply;
  if (!control_socket.empty() &&
      ask_server(control_socket, "GET", "/ops/list", "", &reply)) {
    if (reply.status == 0) return 1;
    const nlohmann::json listed =
        nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !listed.is_object() ||
        !listed.contains("jobs") || !listed["jobs"].is_array()) {
      std::fprintf(stderr, "brax_server: %s\n", error_in(reply).c_str());
      return 1;
    }
    print_jobs(rows_of(listed["jobs"]),
               from_epoch_ms(listed.value("now_ms", std::int64_t{0})));
    return 0;
  }
  // No server running: its state directory, for whoever may read it.
  if (!have_database(state_dir)) return 1;
  // No reserve of its own: the running server keeps the one for the disk.
  DiskReserve no_reserve(state_dir / "disk-reserve", 0, 0);
  JobStore store(database_of(state_dir), StoreLimits{}, no_reserve);
  const std::optional<std::vector<JobRecord>> jobs = store.all_jobs();
  if (!jobs) return 1;
  std::vector<JobRow> rows;
  for (const JobRecord& job : *jobs)
    rows.push_back({job.id, std::string(operator_state_word(job)),
                    job.submitted, job.started, job.ended, job.package,
                    job.owner, job.target, job.toolchain});
  print_jobs(rows, Clock::now());
  return 0;
}

int cancel_job_command(const std::filesystem::path& state_dir,
                       const std::filesystem::path& control_socket,
                       const std::string& id) {
  ControlReply reply;
  if (!control_socket.empty() &&
      ask_server(control_socket, "POST", "/ops/cancel",
                 nlohmann::json({{"id", id}}).dump(), &reply)) {
    if (reply.status == 0) return 1;
    if (reply.status != 200) {
      std::fprintf(stderr, "brax_server: job %s: %s\n", shown(id).c_str(),
                   error_in(reply).c_str());
      return 1;
    }
    std::printf(
        "Cancelled job %s; its log ends with \"cancelled by the "
        "operator\".\n",
        id.c_str());
    return 0;
  }
  // No server running: the request waits in the job database for its next
  // start.
  if (!have_database(state_dir)) return 1;
  DiskReserve no_reserve(state_dir / "disk-reserve", 0, 0);
  JobStore store(database_of(state_dir), StoreLimits{}, no_reserve);
  const std::optional<std::vector<JobRecord>> jobs = store.all_jobs();
  if (!jobs) return 1;
  for (const JobRecord& job : *jobs) {
    if (job.id != id) continue;
    if (job.state != JobState::kQueued && job.state != JobState::kRunning) {
      std::fprintf(stderr, "brax_server: job %s has already ended (%s)\n",
                   id.c_str(), std::string(operator_state_word(job)).c_str());
      return 1;
    }
    if (!store.request_cancel(id)) break;
    std::printf(
        "The server does not answer on its control socket; job %s is "
        "cancelled when it starts again.\n",
        id.c_str());
    return 0;
  }
  std::fprintf(stderr, "brax_server: no job %s in %s\n", shown(id).c_str(),
               state_dir.c_str());
  return 1;
}

}  // namespace brax::server
