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

// jobs: one line per job the server keeps, asked of the running server
// through its control socket (which admits only root, the server's user and
// its operators' group); when no server answers there, read from the state
// directory's database by whoever may read it.
int list_jobs_command(const std::filesystem::path& state_dir,
                      const std::filesystem::path& control_socket);

// cancel ID: the running server cancels a queued or running job, asked
// through its control socket; when no server answers there, the request
// waits in the job database for the server's next start.
int cancel_job_command(const std::filesystem::path& state_dir,
                       const std::filesystem::path& control_socket,
                       const std::string& id);

}  // namespace brax::server
