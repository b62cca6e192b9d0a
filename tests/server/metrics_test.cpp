// What operators read off a running server: the Prometheus scrape after a
// table of runs, checked by promtool and against the runs, the JSON line
// each finished job leaves in the server's log, and the probes and scrape a
// load balancer and Prometheus reach without a client certificate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "support/background_process.h"
#include "support/certificates.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

using brax::testing::BackgroundProcess;

// Fails when the project holds a file named "fail"; otherwise leaves one
// artifact.
const char kBuild[] =
    "echo building; test ! -e fail || { echo told to fail; exit 3; }; "
    "mkdir -p target/release && printf '#!/bin/sh\\n' > target/release/app "
    "&& chmod 755 target/release/app";

// The value of the sample `series` (name and labels as scraped), or -1.
double sample_of(const std::string& scrape, const std::string& series) {
  const std::string start = series + " ";
  std::size_t at = 0;
  while ((at = scrape.find(start, at)) != std::string::npos) {
    if (at == 0 || scrape[at - 1] == '\n')
      return std::stod(scrape.substr(at + start.size()));
    at += start.size();
  }
  return -1;
}

TEST(MetricsTest, AScrapeAfterRunsPassesPromtoolAndCountsThem) {
  ServerOptions options;
  options.build_command = shell(kBuild);
  options.max_unpacked = 4096;
  options.metrics_listen = "127.0.0.1:0";
  ServerFixture server(options);
  TempDir good;
  write_file(good / "Cargo.toml", "[package]\nname = \"demo\"\n");
  TempDir failing;
  write_file(failing / "Cargo.toml", "[package]\nname = \"demo\"\n");
  write_file(failing / "fail", "");
  TempDir large;
  write_file(large / "big.bin", std::string(8192, 'x'));

  struct Run {
    const char* what;
    const TempDir* project;
    int status;       // of the upload
    const char* end;  // the job's last state; "" when refused
  };
  const Run kRuns[] = {
      {"a build that succeeds", &good, 200, "finished"},
      {"a build that fails", &failing, 200, "error"},
      {"an upload over --max-unpacked", &large, 413, ""},
  };
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  for (const Run& run : kRuns) {
    SCOPED_TRACE(run.what);
    const std::string body = compile_body(run.project->path());
    const Exchange submitted = server.post("/compile", body);
    ASSERT_EQ(submitted.status, run.status) << submitted.body;
    if (run.status != 200) continue;
    uploaded += body.size();
    const std::string id = submitted.fields.value("id", "");
    EXPECT_EQ(server.wait_for(id, run.end).fields.value("status", ""), run.end);
    if (std::string(run.end) == "finished") {
      const Exchange download = server.download(id);
      ASSERT_EQ(download.status, 200) << download.body;
      downloaded += download.body.size();
    }
  }
  // A body that is no JSON object at all.
  EXPECT_EQ(server.post("/compile", "[]").status, 400);
  // The downloaded job is gone (with no download grace) once its reply was
  // sent whole, and so counted.
  ASSERT_TRUE(server.jobs_removed());

  // Scraped the way Prometheus on the host does: the loopback listener.
  httplib::Client plain("127.0.0.1", server.monitoring_port());
  const httplib::Result scraped = plain.Get("/metrics");
  ASSERT_TRUE(scraped);
  Exchange scrape;
  scrape.status = scraped->status;
  scrape.body = scraped->body;
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  EXPECT_EQ(scraped->get_header_value("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  brax::testing::ProcessOptions input;
  input.input = scrape.body;
  const auto checked = run_process({"promtool", "check", "metrics"}, input);
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "") << scrape.body;

  struct Expected {
    std::string series;
    double value;
  };
  const Expected kExpected[] = {
      {"brax_builds_total{target=\"host\",result=\"succeeded\"}", 1},
      {"brax_builds_total{target=\"host\",result=\"failed\"}", 1},
      {"brax_builds_total{target=\"host\",result=\"cancelled\"}", 0},
      {"brax_refusals_total{status=\"413\",reason=\"upload_too_large\"}", 1},
      {"brax_refusals_total{status=\"400\",reason=\"bad_request\"}", 1},
      {"brax_upload_bytes_total", static_cast<double>(uploaded)},
      {"brax_download_bytes_total", static_cast<double>(downloaded)},
      {"brax_queue_wait_seconds_count", 2},
      {"brax_build_duration_seconds_count", 2},
      {"brax_build_duration_seconds_bucket{le=\"+Inf\"}", 2},
      // The failing build found the cache the first one left.
      {"brax_cache_misses_total", 1},
      {"brax_cache_hits_total", 1},
      {"brax_jobs{state=\"failed\"}", 1},
      {"brax_jobs{state=\"finished\"}", 0},
      {"brax_jobs{state=\"queued\"}", 0},
      {"brax_crate_store_fetches_total", 0},
      {"brax_open_connections", 1},  // the scrape's own
  };
  for (const Expected& expected : kExpected)
    EXPECT_EQ(sample_of(scrape.body, expected.series), expected.value)
        << expected.series << "\n"
        << scrape.body;
  EXPECT_NE(scrape.body.find("brax_build_info{version=\""), std::string::npos);
  EXPECT_NE(scrape.body.find("executor=\"local\"} 1\n"), std::string::npos);
}

TEST(MetricsTest, EachFinishedJobLeavesOneJsonLineInTheLog) {
  TempDir state;
  BackgroundProcess program({BRAX_SERVER_PATH, "--port", "0", "--state-dir",
                             state.path().string(), "--build-shell", kBuild});
  const std::string listening = program.wait_for_line("listening on");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(
      listening, port, std::regex("https://127\\.0\\.0\\.1:([0-9]+) ")))
      << program.output();
  const ServiceClient client(std::stoi(port[1].str()), state / "tls/ca.pem");
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  const std::string body = compile_body(project.path());
  const std::string id = client.post("/compile", body).fields.value("id", "");
  ASSERT_EQ(client.wait_for(id, "finished").fields.value("status", ""),
            "finished");
  const Exchange download = client.download(id);
  ASSERT_EQ(download.status, 200);

  const std::string line = program.wait_for_line("\"event\":\"job\"");
  const nlohmann::json job =
      nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
  ASSERT_TRUE(job.is_object()) << line;
  EXPECT_EQ(job.value("id", ""), id);
  EXPECT_EQ(job.value("owner", "?"), "");
  EXPECT_EQ(job.value("package", ""), "demo");
  EXPECT_EQ(job.value("target", ""), "host");
  EXPECT_EQ(job.value("executor", ""), "local");
  EXPECT_EQ(job.value("result", ""), "succeeded");
  EXPECT_EQ(job.value("cache", ""), "cold");
  EXPECT_EQ(job.value("bytes_up", 0u), body.size());
  EXPECT_EQ(job.value("bytes_down", 0u), download.body.size());
  EXPECT_GE(job.value("queue_seconds", -1.0), 0.0);
  EXPECT_GT(job.value("build_seconds", 0.0), 0.0);
  EXPECT_FALSE(job.value("toolchain", "").empty());
}

TEST(MonitoringTest, ProbesAndTheScrapeNeedNoClientCertificate) {
  using brax::testing::ClientCertificate;
  using brax::testing::TestPki;
  ServerOptions options;
  options.build_command = shell(kBuild);
  options.client_ca = TestPki::instance().client_ca_file();
  options.metrics_listen = "127.0.0.1:0";
  ServerFixture server(options);
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");

  // Over TLS without a certificate: the probes answer, nothing else does,
  // and a refused upload is not read.
  struct Case {
    const char* path;
    int status;
  };
  const Case kTlsCases[] = {
      {"/livez", 200}, {"/readyz", 200}, {"/metrics", 403}, {"/", 403}};
  for (const Case& c : kTlsCases) {
    SCOPED_TRACE(std::string("TLS ") + c.path);
    EXPECT_EQ(server.get(c.path).status, c.status);
  }
  const Exchange upload = server.compile(project.path());
  EXPECT_EQ(upload.status, 403);
  EXPECT_NE(upload.body.find("requires a client certificate"),
            std::string::npos)
      << upload.body;

  // The plain-HTTP listener: the scrape and the probes, to anyone on
  // loopback, and nothing of the service or the operator.
  httplib::Client plain("127.0.0.1", server.monitoring_port());
  const Case kPlainCases[] = {{"/metrics", 200}, {"/livez", 200},
                              {"/readyz", 200},  {"/ops/jobs", 404},
                              {"/", 404},        {"/ops/list", 404}};
  for (const Case& c : kPlainCases) {
    SCOPED_TRACE(std::string("plain ") + c.path);
    const httplib::Result got = plain.Get(c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << got->body;
  }
  const httplib::Result posted =
      plain.Post("/compile", compile_body(project.path()), "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 404);

  // A client with its certificate builds; the scrape counts its build.
  server.present(ClientCredentials{
      TestPki::instance().client_certificate_file(ClientCertificate::kAlice),
      TestPki::instance().client_key_file(ClientCertificate::kAlice)});
  const std::string id = server.compile(project.path()).fields.value("id", "");
  ASSERT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
            "finished");
  const httplib::Result scrape = plain.Get("/metrics");
  ASSERT_TRUE(scrape);
  brax::testing::ProcessOptions input;
  input.input = scrape->body;
  const auto checked = run_process({"promtool", "check", "metrics"}, input);
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "") << scrape->body;
  EXPECT_EQ(
      sample_of(scrape->body,
                "brax_builds_total{target=\"host\",result=\"succeeded\"}"),
      1);
  EXPECT_EQ(sample_of(scrape->body,
                      "brax_refusals_total{status=\"403\",reason=\"no_"
                      "certificate\"}"),
            1);  // the upload; /metrics and / are an operator's
}

TEST(MonitoringTest, TheMetricsListenerServesLoopbackOnly) {
  TempDir state;
  const auto refused =
      run_process({"timeout", "60", BRAX_SERVER_PATH, "--port", "0",
                   "--state-dir", state.path().string(), "--build-shell",
                   "true", "--metrics-listen", "0.0.0.0:0"});
  EXPECT_FALSE(refused.exited && refused.exit_status == 0);
  EXPECT_NE(refused.err.find("only on a loopback address"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("listening on"), std::string::npos);
}

}  // namespace
}  // namespace brax::server::testing
