// Slurm's tools' outputs, as a cluster prints them (scripts/slurm-local.sh
// shows the same), read by the pure functions of slurm_output.h.
#include "server/executors/slurm_output.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

TEST(SlurmOutputTest, SbatchJobId) {
  struct Case {
    std::string_view output;
    std::optional<std::string> id;
  };
  // A line counts only if all of it is an id, so "Submitted batch job 42" is refused although a
  // number is in it. "_7" and "42x" check that both sides of the underscore are digits and nothing
  // trails them.
  const Case kCases[] = {
      {"42\n", "42"},
      {"42;cluster-a\n", "42"},
      {"1234_7\n", "1234_7"},
      // The two streams are one pipe: Slurm's messages come first.
      {"sbatch: warning: can't honor --mem with this partition\n42\n", "42"},
      {"\n  42  \n", "42"},
      {"", std::nullopt},
      {"sbatch: error: Batch job submission failed: Invalid account\n",
       std::nullopt},
      {"Submitted batch job 42\n", std::nullopt},  // not --parsable
      {"42x\n", std::nullopt},
      {"_7\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_sbatch_job_id(c.output), c.id);
  }
}

TEST(SlurmOutputTest, ElapsedTime) {
  struct Case {
    std::string_view text;
    std::optional<long long> seconds;
  };
  // "1-02:03:04" is 86400 + 7200 + 180 + 4 = 93784 seconds. The last entries check that a sign, a
  // word or a space inside a part refuses the whole text instead of yielding a partial time.
  const Case kCases[] = {
      {"0:00", 0},
      {"1:02", 62},
      {"59:59", 3599},
      {"2:00:01", 7201},
      {"1-02:03:04", 93784},
      {"10-00:00:00", 864000},
      {"", std::nullopt},
      {"5", std::nullopt},       // minutes:seconds at least
      {"1-2:03", std::nullopt},  // days only before hours
      {"1:2:3:4", std::nullopt},
      {"1:-2", std::nullopt},
      {"INVALID", std::nullopt},
      {"1: 02", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_elapsed(c.text), c.seconds);
  }
}

TEST(SlurmOutputTest, SqueueState) {
  struct Case {
    std::string_view output;
    bool listed;
    std::string state;
    long long elapsed;
  };
  // An unreadable or absent time still gives the state, with 0 seconds, because the state alone
  // tells whether the job runs. Blank output and a lone error message both mean that no job is
  // listed.
  const Case kCases[] = {
      {"RUNNING 1:02\n", true, "RUNNING", 62},
      {"PENDING 0:00\n", true, "PENDING", 0},
      {"COMPLETING 1-00:00:01\n", true, "COMPLETING", 86401},
      {"squeue: warning: slurm.conf changed\nRUNNING 0:05\n", true, "RUNNING",
       5},
      {"RUNNING INVALID\n", true, "RUNNING", 0},
      {"RUNNING\n", true, "RUNNING", 0},
      {"", false, "", 0},
      {"\n", false, "", 0},
      {"squeue: error: Invalid job id specified\n", false, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    const std::optional<SlurmJobState> state = parse_squeue_state(c.output);
    // Stops the test on a mismatch, so the dereferences below are reached only with a state
    // present.
    ASSERT_EQ(state.has_value(), c.listed);
    if (!state) continue;
    EXPECT_EQ(state->state, c.state);
    EXPECT_EQ(state->elapsed, c.elapsed);
  }
}

TEST(SlurmOutputTest, SqueueJobIdAndSacctState) {
  EXPECT_EQ(parse_squeue_job_id("42\n"), "42");
  // With several jobs listed, the first one is taken.
  EXPECT_EQ(parse_squeue_job_id("42\n43\n"), "42");
  EXPECT_EQ(parse_squeue_job_id(""), "");

  struct Case {
    std::string_view output;
    std::string state;
  };
  // Only the first word of the first line counts: "CANCELLED by 0" loses its tail, and a later
  // "COMPLETED" does not override "TIMEOUT". An error message alone reads like an empty answer.
  const Case kCases[] = {
      {"COMPLETED\n", "COMPLETED"},
      {"CANCELLED by 0\n", "CANCELLED"},
      {"OUT_OF_MEMORY\n", "OUT_OF_MEMORY"},
      {"TIMEOUT\nCOMPLETED\n", "TIMEOUT"},
      {"", ""},
      {"sacct: error: Problem talking to the database\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_sacct_state(c.output), c.state);
  }
}

TEST(SlurmOutputTest, ActiveStates) {
  // A sample of the active states, not the full list. COMPLETING belongs here because the job's
  // output may still grow.
  for (std::string_view state :
       {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED",
        "REQUEUED", "STOPPED", "SIGNALING"}) {
    SCOPED_TRACE(state);
    EXPECT_TRUE(is_active_state(state));
  }
  // The empty state stands for a job Slurm no longer knows; were it active, the executor would go
  // on polling for a job that is gone.
  for (std::string_view state :
       {"COMPLETED", "FAILED", "TIMEOUT", "CANCELLED", "OUT_OF_MEMORY",
        "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE", ""}) {
    SCOPED_TRACE(state);
    EXPECT_FALSE(is_active_state(state));
  }
}

}  // namespace
}  // namespace brax::server
