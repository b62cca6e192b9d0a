/*
 * Turns the text printed by Slurm's command-line tools into job ids, state words and elapsed
 * seconds. The parsers of whole outputs first pass through answer_lines, which drops blank lines
 * and the tools' messages; the sbatch parser then searches the remaining lines for an id, while
 * the others take the first. parse_squeue_state hands the time after the state to parse_elapsed,
 * and is_active_state judges the resulting state word. Nothing is kept between calls.
 */
#include "server/executors/slurm_output.h"

#include <vector>

#include "common/text.h"

namespace brax::server {
namespace {

constexpr std::string_view kDigits = "0123456789";

// The lines of `output` that are the tool's answer: not empty, and not one
// of Slurm's own messages ("sbatch: error: ...", "squeue: warning: ...").
std::vector<std::string_view> answer_lines(std::string_view output) {
  // These views point into the caller's text and are valid only as long as it is, so the parsers
  // copy what they return into strings.
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // With no newline left, end is npos and this takes the whole rest; output then becomes empty
    // and the loop ends.
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view()
                                           : output.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    bool message = false;
    // Runs after the trimming, so an indented message is recognised too.
    for (const std::string_view tool : {"sbatch: ", "squeue: ", "sacct: "})
      message = message || line.starts_with(tool);
    if (!line.empty() && !message) lines.push_back(line);
  }
  return lines;
}

bool is_digits(std::string_view text) {
  // Empty text needs its own check, since the search finds no wrong character in it; without it
  // "_7" would pass as an id.
  return !text.empty() &&
         text.find_first_not_of(kDigits) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> parse_sbatch_job_id(std::string_view output) {
  for (std::string_view line : answer_lines(output)) {
    // Without a ";" the whole line is kept: "42;cluster-a" and "42" both give "42".
    const std::string_view id = line.substr(0, line.find(';'));
    const std::size_t underscore = id.find('_');
    if (is_digits(id.substr(0, underscore)) &&
        (underscore == std::string_view::npos ||
         is_digits(id.substr(underscore + 1))))
      return std::string(id);
  }
  return std::nullopt;
}

std::string parse_squeue_job_id(std::string_view output) {
  const std::vector<std::string_view> lines = answer_lines(output);
  return lines.empty() ? "" : std::string(lines.front());
}

std::optional<long long> parse_elapsed(std::string_view text) {
  // Bounds each part so that the sums below stay far inside a long long: a billion days is 8.64e13
  // seconds.
  constexpr std::uint64_t kMaxPart = 1'000'000'000;
  long long days = 0;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::optional<std::uint64_t> value =
        parse_decimal(text.substr(0, dash), kMaxPart);
    if (!value) return std::nullopt;
    days = static_cast<long long>(*value);
    text.remove_prefix(dash + 1);
  }
  long long seconds = 0;
  int parts = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::optional<std::uint64_t> value =
        parse_decimal(text.substr(0, colon), kMaxPart);
    if (!value || ++parts > 3) return std::nullopt;
    // Each further part moves the earlier ones up by a factor of 60: "2:00:01" goes 2, 120, 7201.
    seconds = seconds * 60 + static_cast<long long>(*value);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  // minutes:seconds at least; days only before hours.
  if (parts < 2 || (days != 0 && parts != 3)) return std::nullopt;
  return days * 86400 + seconds;
}

std::optional<SlurmJobState> parse_squeue_state(std::string_view output) {
  const std::vector<std::string_view> lines = answer_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::string_view line = lines.front();
  const std::size_t space = line.find(' ');
  // An elapsed time of another shape counts as none: the state alone
  // decides whether the job still runs.
  const std::optional<long long> elapsed =
      space == std::string_view::npos ? std::nullopt
                                      : parse_elapsed(line.substr(space + 1));
  return SlurmJobState{std::string(line.substr(0, space)), elapsed.value_or(0)};
}

std::string parse_sacct_state(std::string_view output) {
  const std::vector<std::string_view> lines = answer_lines(output);
  if (lines.empty()) return "";
  return std::string(lines.front().substr(0, lines.front().find(' ')));
}

// A word not listed, the empty one included, counts as ended, and the executor then stops
// following the job. A state in which a job still lives must therefore be listed here.
bool is_active_state(std::string_view state) {
  static constexpr std::string_view kActive[] = {
      "PENDING",   "CONFIGURING",  "RUNNING",      "COMPLETING", "SUSPENDED",
      "REQUEUED",  "REQUEUE_HOLD", "REQUEUE_FED",  "RESIZING",   "SIGNALING",
      "STAGE_OUT", "STOPPED",      "RESV_DEL_HOLD"};
  for (const std::string_view active : kActive)
    if (state == active) return true;
  return false;
}

}  // namespace brax::server
