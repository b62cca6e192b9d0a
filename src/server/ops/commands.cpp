#include "server/ops/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/text.h"
#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_store.h"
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

int list_jobs_command(const std::filesystem::path& state_dir) {
  if (!have_database(state_dir)) return 1;
  // No reserve of its own: the running server keeps the one for the disk.
  DiskReserve no_reserve(state_dir / "disk-reserve", 0, 0);
  JobStore store(database_of(state_dir), StoreLimits{}, no_reserve);
  const std::optional<std::vector<JobRecord>> jobs = store.all_jobs();
  if (!jobs) return 1;
  const Clock::time_point now = Clock::now();
  std::printf("%-32s  %-8s  %-8s  %-8s  %-8s  %-20s  %s\n", "ID", "STATE",
              "SUBMIT", "START", "END", "PACKAGE", "OWNER");
  // Package names are the clients' own choice: escaped, none can forge a
  // row or reach the operator's terminal.
  for (const JobRecord& job : *jobs)
    std::printf(
        "%-32s  %-8s  %-8s  %-8s  %-8s  %-20s  %s\n",
        escape_unprintable(job.id).c_str(),
        std::string(operator_state_word(job)).c_str(),
        age_text(job.submitted, now).c_str(),
        age_text(job.started, now).c_str(), age_text(job.ended, now).c_str(),
        escape_unprintable(job.package).c_str(),
        job.owner.empty() ? "-" : escape_unprintable(job.owner).c_str());
  return 0;
}

int cancel_job_command(const std::filesystem::path& state_dir,
                       const std::string& id) {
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
        "Asked the server to cancel job %s; it does so within seconds, and "
        "the job's log ends with \"cancelled by the operator\".\n",
        id.c_str());
    return 0;
  }
  std::fprintf(stderr, "brax_server: no job %s in %s\n", id.c_str(),
               state_dir.c_str());
  return 1;
}

}  // namespace brax::server
