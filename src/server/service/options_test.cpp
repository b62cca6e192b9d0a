// The command line of brax_server.
#include "server/service/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "server/service/server_flags.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

// Prepends the program name, because parse_server_options() takes the argc and argv of main(). The
// pointers are collected after the insert, which may move the strings, and `words` is this
// function's own copy, so they stay valid and writable during the call. The array has no closing
// null pointer; argc alone marks its end.
ServerOptions parse(std::vector<std::string> words) {
  words.insert(words.begin(), "brax_server");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return parse_server_options(static_cast<int>(argv.size()), argv.data());
}

TEST(OptionsTest, DefaultsAndSettings) {
  const ServerOptions defaults = parse({});
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8443);
  EXPECT_TRUE(defaults.log_requests);
  EXPECT_TRUE(defaults.state_dir.is_absolute());
  EXPECT_TRUE(defaults.build_command.empty());  // cargo build for the target
  EXPECT_TRUE(defaults.cargo.empty());
  EXPECT_TRUE(defaults.target.empty());
  EXPECT_EQ(defaults.cache_size, std::uint64_t{10} << 30);
  EXPECT_EQ(defaults.layer_store_size, std::uint64_t{20} << 30);
  // 0 turns the shared layers off, where other sizes need at least a byte.
  EXPECT_EQ(parse({"--layer-store-size", "0"}).layer_store_size, 0u);

  // Each value here differs from its default, so a flag that was dropped or wrote another field
  // shows up below. --quiet stands between the two --cert-name flags on purpose: it takes no
  // value, and a parser that gave it one would swallow the second --cert-name.
  const ServerOptions set =
      parse({"--host",         "::1",       "--port",          "0",
             "--state-dir",    "rel",       "--build-command", "make  -j2 all",
             "--max-body",     "2M",        "--max-log",       "64K",
             "--max-unpacked", "8G",        "--job-timeout",   "30",
             "--idle-timeout", "5",         "--workers",       "3",
             "--max-queued",   "4",         "--max-jobs",      "9",
             "--cert-name",    "a.example", "--quiet",         "--cert-name",
             "b.example"});
  EXPECT_EQ(set.host, "::1");
  EXPECT_EQ(set.port, 0);
  // A relative directory is resolved against the working directory of the parse.
  EXPECT_EQ(set.state_dir, std::filesystem::current_path() / "rel");
  // The two spaces after `make` yield no empty argument.
  EXPECT_EQ(set.build_command,
            (std::vector<std::string>{"make", "-j2", "all"}));
  // The suffixes are powers of 1024: 2M is 2 * 1048576 = 2097152 bytes.
  EXPECT_EQ(set.max_body, 2u << 20);
  EXPECT_EQ(set.max_log, 64u << 10);
  EXPECT_EQ(set.max_unpacked, std::uint64_t{8} << 30);
  EXPECT_EQ(set.job_timeout, std::chrono::seconds(30));
  EXPECT_EQ(set.idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(set.workers, 3);
  EXPECT_EQ(set.max_queued, 4);
  EXPECT_EQ(set.max_jobs, 9);
  EXPECT_FALSE(set.log_requests);
  EXPECT_EQ(set.cert_names,
            (std::vector<std::string>{"a.example", "b.example"}));

  // The script stays one argument, spaces and && included, since it is the shell that has to split
  // it.
  EXPECT_EQ(
      parse({"--build-shell", "cargo build && strip x"}).build_command,
      (std::vector<std::string>{"/bin/sh", "-c", "cargo build && strip x"}));

  EXPECT_TRUE(defaults.build_environment.empty());
  // Repeated flags add up in the order given, and a further = belongs to the value: BOARD gets
  // `rev=b`.
  EXPECT_EQ(
      parse({"--build-env", "PKG_CONFIG_PATH=/p", "--build-env", "BOARD=rev=b"})
          .build_environment,
      (std::vector<std::string>{"PKG_CONFIG_PATH=/p", "BOARD=rev=b"}));

  EXPECT_EQ(defaults.executor, "local");
  EXPECT_EQ(defaults.slurm_mem, std::uint64_t{2} << 30);
  EXPECT_EQ(defaults.slurm_cpus, 2);
  const ServerOptions slurm = parse(
      {"--executor", "slurm", "--slurm-partition", "big", "--slurm-account",
       "team", "--slurm-mem", "512M", "--slurm-cpus", "4"});
  EXPECT_EQ(slurm.executor, "slurm");
  EXPECT_EQ(slurm.slurm_partition, "big");
  EXPECT_EQ(slurm.slurm_account, "team");
  EXPECT_EQ(slurm.slurm_mem, std::uint64_t{512} << 20);
  EXPECT_EQ(slurm.slurm_cpus, 4);
}

TEST(OptionsTest, ListenersAndTheirTargets) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> ports;  // "host port target" of each
    std::vector<std::string> targets;
    std::string unnamed;
  };
  // The long --listen case covers most rules at once: brackets around an IPv6 host are dropped,
  // port 0 may be repeated on one address, aarch64 is served twice but listed once, and the target
  // of --target-for-name comes after those of the ports. A job without a target goes to the host
  // there, because one port serves it; in the last case no port does, so the first port's aarch64
  // is taken.
  const Case kCases[] = {
      {{}, {"127.0.0.1 8443 "}, {""}, ""},
      {{"--port", "9000", "--target", "armv7-unknown-linux-gnueabihf"},
       {"127.0.0.1 9000 armv7-unknown-linux-gnueabihf"},
       {"armv7-unknown-linux-gnueabihf"},
       "armv7-unknown-linux-gnueabihf"},
      {{"--target", "host"}, {"127.0.0.1 8443 "}, {""}, ""},
      {{"--listen", "0.0.0.0:8443=armv7-unknown-linux-gnueabihf", "--listen",
        "[::1]:8444=aarch64-unknown-linux-gnu", "--listen", "127.0.0.1:0=host",
        "--listen", "127.0.0.1:0=aarch64-unknown-linux-gnu",
        "--target-for-name", "Board.Example=riscv64gc-unknown-linux-gnu"},
       {"0.0.0.0 8443 armv7-unknown-linux-gnueabihf",
        "::1 8444 aarch64-unknown-linux-gnu", "127.0.0.1 0 ",
        "127.0.0.1 0 aarch64-unknown-linux-gnu"},
       {"armv7-unknown-linux-gnueabihf", "aarch64-unknown-linux-gnu", "",
        "riscv64gc-unknown-linux-gnu"},
       ""},
      {{"--listen", "127.0.0.1:1=aarch64-unknown-linux-gnu", "--listen",
        "127.0.0.1:2=armv7-unknown-linux-gnueabihf"},
       {"127.0.0.1 1 aarch64-unknown-linux-gnu",
        "127.0.0.1 2 armv7-unknown-linux-gnueabihf"},
       {"aarch64-unknown-linux-gnu", "armv7-unknown-linux-gnueabihf"},
       "aarch64-unknown-linux-gnu"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ServerOptions options = parse(c.words);
    std::vector<std::string> ports;
    // Flattened to text so that a failed comparison prints the ports readably.
    for (const ServedPort& port : served_ports(options))
      ports.push_back(port.host + " " + std::to_string(port.port) + " " +
                      port.target);
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(served_targets(options), c.targets);
    EXPECT_EQ(unnamed_target(options), c.unnamed);
  }
  // The name is stored in lower case and `host` as an empty target, the same form that --listen
  // and --target use.
  const ServerOptions named =
      parse({"--target-for-name", "Board.Example=host"});
  EXPECT_EQ(named.target_names,
            (std::vector<std::pair<std::string, std::string>>{
                {"board.example", ""}}));
}

TEST(OptionsTest, BadCommandLinesEndWithStatus2) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // Each message is a regular expression searched for in what the child process writes to standard
  // error, so a distinctive part of it is enough. Two refusals depend on more than one flag,
  // --cert without --key and --target beside --listen; no single flag's apply function makes them,
  // so they cover the checks made across the whole command line.
  const Case kCases[] = {
      {{"--port", "70000"}, "at most 65535"},
      {{"--port", "x"}, "needs a whole number"},
      {{"--workers", "0"}, "at least 1"},
      {{"--max-queued", "0"}, "at least 1"},
      {{"--max-body", "12Q"}, "needs a whole number"},
      {{"--cert", "a.pem"}, "--cert and --key go together"},
      {{"--profile", "../x"}, "plain directory name"},
      {{"--frobnicate", "1"}, "unknown option"},
      {{"--executor", "lsf"}, "local or slurm"},
      {{"--slurm-cpus", "0"}, "at least 1"},
      {{"--host"}, "missing value"},
      {{"--build-env", "LD_PRELOAD=/x.so"}, "--build-env: LD_PRELOAD cannot"},
      {{"--build-env", "BOARD"}, "not NAME=VALUE"},
      {{"--listen", "127.0.0.1:8443"}, "--listen needs ADDR:PORT=TRIPLE"},
      {{"--listen", "127.0.0.1=host"}, "--listen needs ADDR:PORT=TRIPLE"},
      {{"--listen", "127.0.0.1:70000=host"}, "--listen needs ADDR:PORT"},
      {{"--listen", "127.0.0.1:1=Arm/../x"}, "--listen needs a target triple"},
      {{"--listen", "127.0.0.1:1=host", "--listen", "127.0.0.1:1=host"},
       "--listen 127.0.0.1:1 is given twice"},
      {{"--listen", "127.0.0.1:1=host", "--target", "x86_64-unknown-linux-gnu"},
       "--target goes with --port"},
      {{"--target-for-name", "a.example"}, "--target-for-name needs NAME="},
      {{"--target-for-name", "a b=host"}, "--target-for-name needs NAME="},
      {{"--target-for-name", "a=host", "--target-for-name", "A=host"},
       "--target-for-name a is given twice"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // Parsing a bad command line ends the process, so EXPECT_EXIT runs it in a child and the loop
    // can go on to the next case.
    EXPECT_EXIT(parse(c.words), ::testing::ExitedWithCode(2), c.message);
  }
  EXPECT_EXIT(parse({"--help"}), ::testing::ExitedWithCode(0), "");
}

// The options of the usage text: the first word of each line that starts
// with one (continuation lines are indented further).
std::set<std::string> usage_options() {
  std::set<std::string> options;
  std::istringstream usage(server_usage());
  // The name runs from the dashes to the next space: a line starting with `  --port N` gives
  // `--port`. Without a further space the count is huge and substr() stops at the end of the line.
  for (std::string line; std::getline(usage, line);)
    if (line.rfind("  --", 0) == 0)
      options.insert(line.substr(2, line.find(' ', 2) - 2));
  return options;
}

// The options the manual page describes: each item (.TP or .TQ) whose tag
// starts with an option.
std::set<std::string> manual_page_options(std::string page) {
  // Roff writes a literal hyphen as `\-`; turning those into plain ones first lets the names match
  // the usage text's.
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  std::set<std::string> options;
  // The tag must follow its .TP or .TQ line directly, which keeps options merely mentioned in
  // running text out of the set. A match ends before the next newline, so the tags of adjacent
  // items are all found.
  const std::regex item(R"(\n\.T[PQ]\n\.B[IR]? "?(--[a-z-]+))");
  for (auto match = std::sregex_iterator(page.begin(), page.end(), item);
       match != std::sregex_iterator(); ++match)
    options.insert((*match)[1]);
  return options;
}

// Each flag reads back the default it shows, so the usage text's defaults
// are the ones a server without flags runs with.
TEST(OptionsTest, EveryFlagReadsTheDefaultItShows) {
  for (const ServerFlag& flag : server_flags()) {
    // Without a show function there is no default to read back: switches, repeatable flags and
    // those whose default is described in words.
    if (!flag.show) continue;
    SCOPED_TRACE(flag.name);
    const std::string shown = flag.show(ServerOptions{});
    ServerOptions options;
    // With port and host moved off their defaults, these two flags pass only if apply really
    // writes the field.
    options.port = 1;  // something to overwrite
    options.host.clear();
    // apply returns the reason for a refusal, so an empty result means the shown text was
    // accepted.
    ASSERT_FALSE(flag.apply(shown, options)) << shown;
    EXPECT_EQ(flag.show(options), shown);
  }
  // The largest unit that divides the count exactly is used, so nothing is rounded: 3M plus 1K is
  // 3 * 1024 + 1 = 3073K, and 4097 keeps no suffix.
  EXPECT_EQ(size_text(std::uint64_t{10} << 30), "10G");
  EXPECT_EQ(size_text(4096), "4K");
  EXPECT_EQ(size_text(4097), "4097");
  EXPECT_EQ(size_text((std::uint64_t{3} << 20) + (1 << 10)), "3073K");
}

// The words of a manual page item with roff's markup taken out: the lines
// from its tag to the next item or section, macros and escapes dropped,
// white space collapsed.
std::string manual_page_item(std::string page, const std::string& flag) {
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  std::smatch match;
  // The character after the name must be a space, a quote or a line end; otherwise `--cert` would
  // also find the item of `--cert-name`.
  if (!std::regex_search(page, match,
                         std::regex("\n\\.B[IR]? \"?" + flag + "[ \"\n]")))
    return "";
  // find() gives npos for a marker that does not occur, and min() then leaves `end` alone, so the
  // last item runs to the end of the page.
  std::size_t end = page.size();
  for (const char* next : {"\n.TP", "\n.TQ", "\n.SS", "\n.SH"})
    end = std::min(end, page.find(next, match.position(0) + 1));
  std::string item = page.substr(match.position(0), end - match.position(0));
  // White space is collapsed last, because dropping a macro leaves a space and the line breaks are
  // still there. A default split over two lines, `(default` and `10G)`, thus still compares equal
  // to `(default 10G)`.
  item = std::regex_replace(item, std::regex(R"(\\%|\\&)"), "");
  item = std::regex_replace(item, std::regex(R"(\n\.[A-Z]+ ?)"), " ");
  return std::regex_replace(item, std::regex(R"(\s+)"), " ");
}

// The manual page gives every default the table shows as a value, in the
// same words.
TEST(OptionsTest, ManualPageGivesTheTablesDefaults) {
  const std::string page = testing::read_file(
      std::filesystem::path(BRAX_SOURCE_DIR) / "man/brax_server.8");
  int checked = 0;
  for (const ServerFlag& flag : server_flags()) {
    if (!flag.show) continue;
    SCOPED_TRACE(flag.name);
    const std::string item = manual_page_item(page, flag.name);
    ASSERT_FALSE(item.empty()) << "no item for it";
    EXPECT_NE(item.find("(default " + flag_default(flag) + ")"),
              std::string::npos)
        << item;
    ++checked;
  }
  // Guards against passing on nothing: with an empty table, or one without show functions, the
  // loop above would check no flag at all.
  EXPECT_GT(checked, 25);
}

// Options are added to the usage text first; the manual page must follow.
TEST(OptionsTest, ManualPageDescribesEveryOptionOfTheUsage) {
  const std::string page = testing::read_file(
      std::filesystem::path(BRAX_SOURCE_DIR) / "man/brax_server.8");
  ASSERT_FALSE(page.empty());
  const std::set<std::string> usage = usage_options();
  // If the pattern stopped matching the usage text, an empty set would have no undescribed
  // options; the count catches that.
  EXPECT_GT(usage.size(), 40u);
  const std::set<std::string> described = manual_page_options(page);
  std::vector<std::string> undescribed, unknown;
  // set_difference() needs sorted ranges, which std::set provides. It runs in both directions, so
  // an option missing from the page and one left there after its removal both fail, by name.
  std::set_difference(usage.begin(), usage.end(), described.begin(),
                      described.end(), std::back_inserter(undescribed));
  std::set_difference(described.begin(), described.end(), usage.begin(),
                      usage.end(), std::back_inserter(unknown));
  EXPECT_EQ(undescribed, std::vector<std::string>{}) << "not in the page";
  EXPECT_EQ(unknown, std::vector<std::string>{}) << "not in --help";
  // Commands do not start with dashes, so the two sets miss them. The page is searched here as it
  // was read, hence the escaped hyphens.
  EXPECT_NE(server_usage().find("issue-client-cert NAME"), std::string::npos);
  EXPECT_NE(page.find(R"(.B brax_server issue\-client\-cert)"),
            std::string::npos);
}

}  // namespace
}  // namespace brax::server
