// What Slurm's tools print, read: the job id sbatch --parsable answers, the
// state and elapsed time squeue -o "%T %M" shows, the state sacct -P -o
// State keeps. Pure functions, so each reading is tested on a table of real
// outputs without a cluster. A tool's own messages ("sbatch: warning: ...")
// share the output with its answer, the two streams being one pipe; they are
// passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brax::server {

// sbatch --parsable: "<job id>" or "<job id>;<cluster>". The job id (digits,
// or digits_digits for an array task), or nothing when no line is one.
std::optional<std::string> parse_sbatch_job_id(std::string_view output);

// squeue -h -o "%i": the first job id listed, "" when none is.
std::string parse_squeue_job_id(std::string_view output);

// Seconds in squeue's elapsed time, "[[days-]hours:]minutes:seconds";
// nothing for text of another shape.
std::optional<long long> parse_elapsed(std::string_view text);

struct SlurmJobState {
  std::string state;      // e.g. "RUNNING", "COMPLETED", "TIMEOUT"
  long long elapsed = 0;  // seconds it has run
};

// squeue -h -o "%T %M": the job's state and elapsed time (0 when not of
// the shape above); nothing when squeue lists no job (it has left the
// controller).
std::optional<SlurmJobState> parse_squeue_state(std::string_view output);

// sacct -n -X -P -o State: the state's word ("CANCELLED by 0" is
// "CANCELLED"); "" when the accounting database lists no job.
std::string parse_sacct_state(std::string_view output);

// Slurm's states of a job that has not ended yet (COMPLETING: its processes
// are still being ended and its output flushed).
bool is_active_state(std::string_view state);

}  // namespace brax::server
