// The operator's commands that work on a state directory, run as
// `brax_server COMMAND ...` beside (or without) the running server. Each
// returns the process's exit status and prints its own report.
#pragma once

#include <filesystem>
#include <string>

namespace brax::server {

// issue-client-cert NAME [--operator]: prints the files and how to use them.
int issue_client_command(const std::filesystem::path& state_dir,
                         const std::string& name, bool operator_role,
                         const std::filesystem::path& client_ca);

// revoke-client-cert NAME: every certificate issued to NAME so far.
int revoke_client_command(const std::filesystem::path& state_dir,
                          const std::string& name);

// jobs: one line per job the store keeps.
int list_jobs_command(const std::filesystem::path& state_dir);

// cancel ID: asks the running server (through the job store) to cancel a
// queued or running job; it does so within its housekeeping interval.
int cancel_job_command(const std::filesystem::path& state_dir,
                       const std::string& id);

}  // namespace brax::server
