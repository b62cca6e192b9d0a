// The status page as an operator's browser shows it: headless Chromium loads
// it from a real server with a build running, one waiting and one failed,
// and the test reads what the page's script put in the DOM and what the
// browser asked for, then takes a phone-sized screenshot.
#include <gtest/gtest.h>

#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

// Chromium headless, sandboxed from the machine's profile and network
// services; the page's own script runs within the virtual time budget.
std::vector<std::string> chromium(const std::filesystem::path& profile,
                                  std::vector<std::string> extra) {
  std::vector<std::string> argv = {
      "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
      "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      // The server's certificate comes from the test's own CA.
      "--ignore-certificate-errors", "--user-data-dir=" + profile.string(),
      "--virtual-time-budget=6000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The text of the element with `id` in a dumped DOM, tags removed.
std::string text_of(const std::string& dom, const std::string& id) {
  const std::size_t start = dom.find("id=\"" + id + "\"");
  if (start == std::string::npos) return "";
  const std::size_t open = dom.find('>', start);
  std::string tag = dom.substr(dom.rfind('<', start) + 1);
  tag = tag.substr(0, tag.find_first_of(" >"));
  const std::size_t close = dom.find("</" + tag + ">", open);
  std::string text;
  bool in_tag = false;
  for (char c : dom.substr(open + 1, close - open - 1)) {
    if (c == '<') in_tag = true;
    if (!in_tag) text += c;
    if (c == '>') {
      in_tag = false;
      text += ' ';
    }
  }
  return text;
}

TEST(StatusPageTest, ChromiumShowsTheQueueTheRunningBuildAndItsLog) {
  // Its own process, so its log lines can be read.
  TempDir state;
  ServerProcess server(state.path(),
                       {"--build-shell",
                        "test ! -e fail || { echo told to fail; exit 3; }; "
                        "echo compiling step one; sleep 60",
                        "--workers", "1"},
                       /*log_requests=*/true);
  TempDir failing;
  write_file(failing / "Cargo.toml", "[package]\nname = \"demo\"\n");
  write_file(failing / "fail", "");
  TempDir slow;
  write_file(slow / "Cargo.toml", "[package]\nname = \"demo\"\n");

  const std::string failed =
      server.compile(failing.path()).fields.value("id", "");
  ASSERT_EQ(server.wait_for(failed, "error").fields.value("status", ""),
            "error");
  const std::string running =
      server.compile(slow.path()).fields.value("id", "");
  ASSERT_EQ(server.wait_for(running, "running").fields.value("status", ""),
            "running");
  const std::string waiting =
      server.compile(slow.path()).fields.value("id", "");
  ASSERT_EQ(server.status(waiting).fields.value("status", ""), "queued");

  const std::string page =
      "https://localhost:" + std::to_string(server.port()) + "/";
  TempDir profile;
  const auto dumped =
      run_process(chromium(profile.path(), {"--dump-dom", page}));
  ASSERT_EQ(dumped.exit_status, 0) << dumped.err;
  const std::string& dom = dumped.out;
  struct Shown {
    const char* element;
    std::string text;
  };
  const Shown kShown[] = {
      {"health", "ready"},
      {"queue", waiting.substr(0, 12)},
      {"queue-count", "1"},
      {"running", running.substr(0, 12)},
      {"running-count", "1"},
      {"live-log", "compiling step one"},
      {"recent", failed.substr(0, 12)},
      {"recent", "failed"},
      {"cache-use", "of 10.0 GiB"},
      {"free-disk", " of "},
  };
  for (const Shown& shown : kShown)
    EXPECT_NE(text_of(dom, shown.element).find(shown.text), std::string::npos)
        << shown.element << " lacks \"" << shown.text
        << "\": " << text_of(dom, shown.element);

  // The browser asked for an icon, and nothing it asked for was a 404.
  EXPECT_NE(server.wait_for_line("GET /favicon.ico 204"), "");
  EXPECT_EQ(server.output_so_far().find(" 404"), std::string::npos)
      << server.output_so_far();

  // A phone's screen: 412 CSS pixels wide.
  TempDir shots;
  const std::filesystem::path screenshot = shots / "status-page.png";
  TempDir second_profile;
  const auto shot = run_process(chromium(
      second_profile.path(),
      {"--screenshot=" + screenshot.string(), "--window-size=412,915", page}));
  ASSERT_EQ(shot.exit_status, 0) << shot.err;
  ASSERT_TRUE(std::filesystem::exists(screenshot)) << shot.err;
  const std::string png = brax::testing::read_file(screenshot);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(png.size(), 10000u);
  // BRAX_SCREENSHOT_DIR keeps a copy, for the README's picture.
  if (const char* keep = std::getenv("BRAX_SCREENSHOT_DIR"))
    std::filesystem::copy_file(
        screenshot, std::filesystem::path(keep) / "status-page.png",
        std::filesystem::copy_options::overwrite_existing);
}

TEST(StatusPageTest, RecentBuildsOutliveARestartWithReasonsAndMembers) {
  ServerOptions options;
  options.build_command = shell(
      "if [ -e fail ]; then echo 'error[E0308]: mismatched <b>types</b>'; "
      "exit 101; fi; mkdir -p target/release; echo ok > target/release/app; "
      "chmod 755 target/release/app");
  TempDir state;
  TempDir failing;
  write_file(failing / "Cargo.toml", "[package]\nname = \"demo\"\n");
  write_file(failing / "fail", "");
  // A virtual workspace: no package of its own, two members by a glob.
  TempDir workspace;
  write_file(workspace / "Cargo.toml",
             "[workspace]\nmembers = [\"crates/*\"]\n");
  for (const char* member : {"alpha", "beta"})
    write_file(workspace / "crates" / member / "Cargo.toml",
               std::string("[package]\nname = \"") + member + "\"\n");

  std::string failed;
  std::string built;
  {
    ServerFixture first(options, state.path());
    failed = first.compile(failing.path()).fields.value("id", "");
    ASSERT_EQ(first.wait_for(failed, "error").fields.value("status", ""),
              "error");
    built = first.compile(workspace.path()).fields.value("id", "");
    ASSERT_EQ(first.wait_for(built, "finished").fields.value("status", ""),
              "finished");
    EXPECT_EQ(first.download(built).status, 200);
  }
  ServerFixture second(options, state.path());
  TempDir profile;
  const auto dumped = run_process(chromium(
      profile.path(), {"--dump-dom", "https://localhost:" +
                                         std::to_string(second.port()) + "/"}));
  ASSERT_EQ(dumped.exit_status, 0) << dumped.err;
  const std::string recent = text_of(dumped.out, "recent");
  // The build's own text stays text: its tags are shown, never applied.
  for (const std::string& shown :
       {failed.substr(0, 12), built.substr(0, 12), std::string("alpha, beta"),
        std::string("error[E0308]: mismatched &lt;b&gt;types&lt;/b&gt; "
                    "(exit status 101)")})
    EXPECT_NE(recent.find(shown), std::string::npos)
        << "\"" << shown << "\" is not in: " << recent;
  EXPECT_EQ(dumped.out.find("<b>types"), std::string::npos);
}

}  // namespace
}  // namespace brax::server::testing
