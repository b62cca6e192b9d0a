/*
 * Turns the facts of a job and its run into an in-toto statement with an SLSA provenance
 * predicate, and stores the job's facts as JSON so that they can be read back later.
 * provenance_statement() goes one way and leaves out digests and sections whose fact is empty.
 * write_job_facts() and read_job_facts() are a pair: the first writes every field, empty or not,
 * and the second expects the same member names and array positions, so a change to one needs the
 * same change in the other.
 */
#include "server/provenance/statement.h"

#include <time.h>

#include <nlohmann/json.hpp>

namespace brax::server {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

json sha256_digest(const std::string& hex) { return {{"sha256", hex}}; }

// A crate locked with Debian's placeholder has no checksum to state.
json crate_dependency(const ResolvedCrate& crate) {
  json dependency = {
      {"uri", "pkg:cargo/" + crate.name + "@" + crate.version},
      {"name", crate.name},
      {"annotations", {{"version", crate.version}, {"from", crate.source}}}};
  if (!crate.checksum.empty())
    dependency["digest"] = sha256_digest(crate.checksum);
  return dependency;
}

json toolchain_dependencies(const ToolchainFacts& toolchain,
                            const std::string& target) {
  json rustc = {{"uri", "file://" + toolchain.rustc_path},
                {"name", "rustc"},
                {"annotations",
                 {{"release", toolchain.release},
                  {"commitHash", toolchain.commit},
                  {"host", toolchain.host}}}};
  // Without a digest the member is left out, so a reader does not meet an empty string where a
  // hash belongs.
  if (!toolchain.rustc_sha256.empty())
    rustc["digest"] = sha256_digest(toolchain.rustc_sha256);
  // An empty target means a build for the host, so the host's triple is stated as the library's
  // target.
  json standard = {
      {"uri", "file://" + toolchain.std_path},
      {"name", "std"},
      {"annotations", {{"target", target.empty() ? toolchain.host : target}}}};
  if (!toolchain.std_sha256.empty())
    standard["digest"] = sha256_digest(toolchain.std_sha256);
  return json::array({std::move(rustc), std::move(standard)});
}

// Strings of a JSON array member, or nothing when it is not one.
std::optional<std::vector<std::string>> strings_of(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const json& item : value) {
    // One item of another type refuses the whole array. Skipping it would shift the later strings,
    // and some callers go by position.
    if (!item.is_string()) return std::nullopt;
    strings.push_back(item.get<std::string>());
  }
  return strings;
}

}  // namespace

// gmtime_r() gives UTC, which the literal Z promises. Fractions of a second are not shown: 7
// seconds after the epoch reads "1970-01-01T00:00:07Z". That is 20 characters, well within the
// buffer.
std::string rfc3339(system_clock::time_point time) {
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string provenance_statement(const JobFacts& job, const RunFacts& run,
                                 const std::vector<Subject>& subjects) {
  // Made an array at once, so that a build without artifacts states [] and not null. The
  // dependencies below start the same way.
  json subject = json::array();
  for (const Subject& artifact : subjects)
    subject.push_back(
        {{"name", artifact.name}, {"digest", sha256_digest(artifact.sha256)}});

  json external = {
      {"package", job.package},
      {"target", job.target.empty() ? job.toolchain.host : job.target}};
  if (!job.upload_sha256.empty())
    external["source"] = {{"name", "the uploaded project archive"},
                          {"mediaType", "application/zip"},
                          {"digest", sha256_digest(job.upload_sha256)}};
  if (!job.toolchain_pin.empty()) external["toolchain"] = job.toolchain_pin;
  // The build environment is stated by its names alone, without values. lockedCratesTakenIn tells
  // a reader whether a list without crates means that there were none or that they are unknown.
  const json internal = {{"profile", job.profile},
                         {"command", job.command},
                         {"buildEnvNames", job.environment_names},
                         {"executor", job.executor},
                         {"sandbox", job.sandbox},
                         {"lockedCratesTakenIn", job.crates_known}};

  // The order is crates, rustc, standard library, layer. A reader that takes entries by index, as
  // the record's test does for the first crate, depends on it.
  json dependencies = json::array();
  for (const ResolvedCrate& crate : job.crates)
    dependencies.push_back(crate_dependency(crate));
  // The array is a temporary that the loop keeps alive and nobody else holds, so its elements can
  // be moved out.
  for (json& tool : toolchain_dependencies(job.toolchain, job.target))
    dependencies.push_back(std::move(tool));
  if (!job.layer_key.empty())
    dependencies.push_back({{"uri", "brax-layer:" + job.layer_key},
                            {"name", "dependency-layer"},
                            {"annotations", {{"key", job.layer_key}}}});

  // JSON objects keep their members sorted by name, so equal facts give equal bytes whatever the
  // order written here.
  const json statement = {
      {"_type", "https://in-toto.io/Statement/v1"},
      {"subject", std::move(subject)},
      {"predicateType", "https://slsa.dev/provenance/v1"},
      {"predicate",
       {{"buildDefinition",
         {{"buildType", kBuildType},
          {"externalParameters", std::move(external)},
          {"internalParameters", internal},
          {"resolvedDependencies", std::move(dependencies)}}},
        {"runDetails",
         {{"builder",
           {{"id", run.builder_id},
            {"version", {{"brax_server", run.server_version}}}}},
          {"metadata",
           {{"invocationId", job.job_id},
            {"startedOn", rfc3339(job.started)},
            {"finishedOn", rfc3339(run.finished)}}},
          {"byproducts",
           json::array({{{"name", "build-cache"},
                         {"annotations", {{"state", run.cache}}}}})}}}}}};
  // Client-sent text (the package name) may hold ill-formed UTF-8.
  return statement.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string write_job_facts(const JobFacts& facts) {
  json crates = json::array();
  // Four bare strings become a JSON array, not an object: name, version, checksum, source.
  // read_job_facts() takes them back by these positions.
  for (const ResolvedCrate& crate : facts.crates)
    crates.push_back({crate.name, crate.version, crate.checksum, crate.source});
  const ToolchainFacts& tool = facts.toolchain;
  // Empty fields are written too, because the reader fetches nearly all members with at(), which
  // throws when one is absent. The start time is cut to whole seconds.
  const json record = {
      {"job_id", facts.job_id},
      {"upload_sha256", facts.upload_sha256},
      {"package", facts.package},
      {"target", facts.target},
      {"toolchain_pin", facts.toolchain_pin},
      {"profile", facts.profile},
      {"command", facts.command},
      {"environment_names", facts.environment_names},
      {"executor", facts.executor},
      {"sandbox", facts.sandbox},
      {"crates_known", facts.crates_known},
      {"crates", std::move(crates)},
      {"toolchain",
       {tool.release, tool.commit, tool.host, tool.rustc_path,
        tool.rustc_sha256, tool.std_path, tool.std_sha256}},
      {"layer_key", facts.layer_key},
      {"started", std::chrono::duration_cast<std::chrono::seconds>(
                      facts.started.time_since_epoch())
                      .count()}};
  // Replacing ill-formed UTF-8 keeps dump() from throwing on such text, so those characters do not
  // read back as they were.
  return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<JobFacts> read_job_facts(const std::string& text,
                                       std::string* error) {
  const json record = json::parse(text, nullptr, false);
  *error = "not a record of a job's build";
  // The message is set before any check, so each early return below carries it; success clears it
  // at the end.
  if (!record.is_object()) return std::nullopt;
  JobFacts facts;
  // at() throws for a missing member and get() for one of the wrong type. Both exceptions derive
  // from json::exception, so the single handler covers them.
  try {
    facts.job_id = record.at("job_id").get<std::string>();
    facts.upload_sha256 = record.at("upload_sha256").get<std::string>();
    facts.package = record.at("package").get<std::string>();
    facts.target = record.at("target").get<std::string>();
    facts.toolchain_pin = record.at("toolchain_pin").get<std::string>();
    facts.profile = record.at("profile").get<std::string>();
    const auto command = strings_of(record.at("command"));
    const auto names = strings_of(record.at("environment_names"));
    if (!command || !names) return std::nullopt;
    facts.command = *command;
    facts.environment_names = *names;
    facts.executor = record.at("executor").get<std::string>();
    // The one optional member: a record without it still reads, with an empty sandbox.
    facts.sandbox = record.value("sandbox", "");
    facts.crates_known = record.at("crates_known").get<bool>();
    for (const json& crate : record.at("crates")) {
      const auto fields = strings_of(crate);
      // The size is checked before indexing, as a shorter array would be read past its end.
      if (!fields || fields->size() != 4) return std::nullopt;
      facts.crates.push_back(
          {(*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3]});
    }
    const auto tool = strings_of(record.at("toolchain"));
    // Seven strings in the order write_job_facts() lists them: release, commit, host, then path
    // and digest of rustc and of the standard library. A new toolchain fact changes this count,
    // and records with seven strings would then be refused.
    if (!tool || tool->size() != 7) return std::nullopt;
    facts.toolchain = {(*tool)[0], (*tool)[1], (*tool)[2], (*tool)[3],
                       (*tool)[4], (*tool)[5], (*tool)[6]};
    facts.layer_key = record.at("layer_key").get<std::string>();
    // Counts from the system clock's epoch, as the writer did.
    facts.started = system_clock::time_point(
        std::chrono::seconds(record.at("started").get<std::int64_t>()));
  } catch (const json::exception&) {
    return std::nullopt;
  }
  error->clear();
  return facts;
}

}  // namespace brax::server
