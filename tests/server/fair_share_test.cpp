// One client cannot starve the others: a table of floods and faults against
// a real server, each made by Alice (with Bob and Carol where the attack
// takes several clients) and each followed by an ordinary build of Bob's
// that must succeed. Alice and Bob are client certificates of the
// test's CA, so each is an identity of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include "support/certificates.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;
using brax::testing::ClientCertificate;
using brax::testing::TestPki;

ClientCredentials credentials(ClientCertificate who) {
  const TestPki& pki = TestPki::instance();
  return {pki.client_certificate_file(who), pki.client_key_file(who)};
}

// A project whose build is `script` (its build.sh), with `files` beside it.
struct Project {
  explicit Project(const std::string& script,
                   const std::map<std::string, std::string>& files = {}) {
    write_file(dir / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(dir / "build.sh", script);
    for (const auto& [name, text] : files) write_file(dir / name, text);
  }
  TempDir dir;
};

constexpr char kArtifactBuild[] =
    "mkdir -p target/release; echo ok > target/release/app;"
    " chmod 755 target/release/app";

// The server under test, in this process.
struct Scene {
  ServerOptions options;
  TempDir scratch;  // outside the server's state, for gates and marks
  std::unique_ptr<ServerFixture> fixture;
  int port = 0;
  fs::path ca_file;

  void start() {
    fixture = std::make_unique<ServerFixture>(options);
    port = fixture->port();
    ca_file = fixture->ca_file();
  }

  ServiceClient as(ClientCertificate who) const {
    ServiceClient client(port, ca_file);
    client.present(credentials(who));
    return client;
  }
};

// Submits `project` as `client`; the job's id, or "" with a failure.
std::string submit(const ServiceClient& client, const Project& project) {
  const Exchange reply = client.compile(project.dir.path());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.fields.value("id", "");
}

void expect_refusal(const Exchange& reply, int status,
                    const std::string& names) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_NE(reply.fields.value("error", "").find(names), std::string::npos)
      << reply.body;
}

// Bob's build, which must succeed whatever Alice did: submitted as soon as
// the server takes uploads again (within 30 s), built and downloaded.
void expect_ordinary_build(const Scene& scene) {
  const ServiceClient bob = scene.as(ClientCertificate::kBob);
  const Project project(kArtifactBuild);
  const std::string body = compile_body(project.dir.path());
  Exchange submitted;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    submitted = bob.post("/compile", body);
    if (submitted.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < give_up);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");
  const Exchange done = bob.wait_for(id, "finished");
  ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
  EXPECT_EQ(artifact_of(bob.download(id), "release/app"), "ok\n");
}

struct Case {
  const char* name;
  std::function<void(ServerOptions&)> configure;
  std::function<void(Scene&)> attack;
};

void fails_and_polls(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  const Project failing("echo failing; exit 1");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(submit(alice, failing));
  // Nobody read their outcomes: they still count against her.
  expect_refusal(alice.compile(failing.dir.path()), 429, "--client-jobs");
  for (const std::string& id : ids)
    EXPECT_EQ(alice.wait_for(id, "error").fields.value("status", ""), "error");
  // Read once, they count no more, however often she polls.
  for (int round = 0; round < 3; ++round)
    for (const std::string& id : ids) EXPECT_EQ(alice.status(id).status, 200);
  EXPECT_EQ(alice.compile(failing.dir.path()).status, 200);
}

void backlog_waits_its_turn(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  const ServiceClient bob = scene.as(ClientCertificate::kBob);
  const fs::path order = scene.scratch / "order";
  const fs::path gate = scene.scratch / "gate";
  // Alice's builds wait for the gate (30 s at most), so her backlog is
  // all there before any of it moves.
  const auto build = [&](const std::string& tag, bool gated) {
    return Project(
        "echo " + tag + " >> " + order.string() + ";" +
        (gated ? " i=0; while [ ! -f " + gate.string() +
                     " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;"
               : std::string()) +
        kArtifactBuild);
  };
  std::vector<std::string> ids = {submit(alice, build("alice0", true))};
  ASSERT_EQ(alice.wait_for(ids[0], "running").fields.value("status", ""),
            "running");
  for (int i = 1; i < 5; ++i)
    ids.push_back(submit(alice, build("alice" + std::to_string(i), true)));
  expect_refusal(alice.compile(build("alice5", true).dir.path()), 429,
                 "--client-queue");
  ids.push_back(submit(bob, build("bob", false)));
  write_file(gate, "");
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ((i < 5 ? alice : bob)
                  .wait_for(ids[i], "finished")
                  .fields.value("status", ""),
              "finished");
  // One build of Alice's was running when Bob came; his went next.
  EXPECT_EQ(brax::testing::read_file(order),
            "alice0\nbob\nalice1\nalice2\nalice3\nalice4\n");
}

void budget_held_at_submission(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  const ServiceClient bob = scene.as(ClientCertificate::kBob);
  // 3 MiB declared (zeros, a few KiB in the archive) of a 4 MiB budget.
  const Project big(kArtifactBuild, {{"blob", std::string(3 << 20, '\0')}});
  const std::string kept = submit(alice, big);
  ASSERT_EQ(alice.wait_for(kept, "finished").fields.value("status", ""),
            "finished");
  expect_refusal(alice.compile(big.dir.path()), 507, "--disk-budget");
  // Bob's build writes past what the budget has left: only his own quota
  // could stop it.
  const Project filling(
      std::string("head -c 6291456 /dev/zero > fill || exit 1; ") +
      kArtifactBuild);
  const std::string beside = submit(bob, filling);
  const Exchange done = bob.wait_for(beside, "finished");
  EXPECT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
  EXPECT_EQ(bob.download(beside).status, 200);
  // Her job gone, its reservation goes with it.
  EXPECT_EQ(alice.download(kept).status, 200);
  ASSERT_TRUE(scene.fixture->jobs_removed());
  EXPECT_EQ(alice.compile(big.dir.path()).status, 200);
}

void download_cut_off(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  // 8 MiB that do not compress: the reply cannot sit whole in the
  // connection's buffers when the client resets it.
  const Project large(
      "mkdir -p target/release; head -c 8388608 /dev/urandom >"
      " target/release/app; chmod 755 target/release/app");
  const std::string id = submit(alice, large);
  ASSERT_EQ(alice.wait_for(id, "finished").fields.value("status", ""),
            "finished");
  const ClientCredentials alice_files = credentials(ClientCertificate::kAlice);
  const auto cut = run_process(
      {"python3", "-c",
       "import socket, ssl, struct, sys\n"
       "port, ca, cert, key, job = sys.argv[1:6]\n"
       "context = ssl.create_default_context(cafile=ca)\n"
       "context.load_cert_chain(cert, key)\n"
       "s = context.wrap_socket(socket.create_connection(('127.0.0.1',"
       " int(port))), server_hostname='localhost')\n"
       "body = '{\"id\":\"%s\"}' % job\n"
       "s.sendall(('POST /download HTTP/1.1\\r\\nHost: localhost\\r\\n"
       "Content-Type: application/json\\r\\nContent-Length: %d\\r\\n\\r\\n%s'"
       " % (len(body), body)).encode())\n"
       "print(s.recv(64).split(b'\\r\\n')[0].decode())\n"
       "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,"
       " struct.pack('ii', 1, 0))\n"
       "s.close()\n",
       std::to_string(scene.port), scene.ca_file.string(),
       alice_files.certificate.string(), alice_files.key.string(), id});
  // The reply had begun when the connection was reset.
  EXPECT_EQ(cut.out, "HTTP/1.1 200 OK\n") << cut.err;
  // The fixture's grace is none: only a whole download starts it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Exchange again = alice.download(id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(artifact_of(again, "release/app").size(), 8u << 20);
  EXPECT_TRUE(scene.fixture->jobs_removed());
}

void finished_jobs_hold_only_their_share(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  const fs::path marks = scene.scratch / "marks";
  // 1.5 MiB declared (zeros, a few KiB in the archive) of her 2 MiB share
  // of the 8 MiB budget.
  const Project big("echo built >> " + marks.string() + "; " + kArtifactBuild,
                    {{"blob", std::string(3 << 19, '\0')}});
  const std::string kept = submit(alice, big);
  // Finished and read: it counts against no job limit, but its disk stays
  // hers until it is gone.
  ASSERT_EQ(alice.wait_for(kept, "finished").fields.value("status", ""),
            "finished");
  EXPECT_EQ(brax::testing::read_file(marks), "built\n");
  for (int i = 0; i < 3; ++i)
    expect_refusal(alice.compile(big.dir.path()), 507, "--client-disk");
  // Downloaded, her job lets go of its share after the grace (none here).
  EXPECT_EQ(alice.download(kept).status, 200);
  ASSERT_TRUE(scene.fixture->jobs_removed());
  const std::string again = submit(alice, big);
  EXPECT_EQ(alice.wait_for(again, "finished").fields.value("status", ""),
            "finished");
}

void busy_identities_fill_the_queue(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  const ServiceClient bob = scene.as(ClientCertificate::kBob);
  const ServiceClient carol = scene.as(ClientCertificate::kCarol);
  const fs::path order = scene.scratch / "order";
  const fs::path gate = scene.scratch / "gate";
  const auto build = [&](const std::string& tag, bool gated) {
    return Project(
        "echo " + tag + " >> " + order.string() + ";" +
        (gated ? " i=0; while [ ! -f " + gate.string() +
                     " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;"
               : std::string()) +
        kArtifactBuild);
  };
  // Alice's first build holds the one worker; the queue of 6 fills with
  // three of hers and three of Bob's.
  std::vector<std::pair<const ServiceClient*, std::string>> jobs = {
      {&alice, submit(alice, build("alice", true))}};
  ASSERT_EQ(
      alice.wait_for(jobs[0].second, "running").fields.value("status", ""),
      "running");
  for (int i = 0; i < 3; ++i) {
    jobs.emplace_back(&alice, submit(alice, build("alice", false)));
    jobs.emplace_back(&bob, submit(bob, build("bob", false)));
  }
  expect_refusal(bob.compile(build("bob", false).dir.path()), 503,
                 "--max-queued");
  // Carol's first job gets in, and her second: a third of the queue is
  // her fair part, held by none of hers yet.
  for (int i = 0; i < 2; ++i)
    jobs.emplace_back(&carol, submit(carol, build("carol", false)));
  expect_refusal(carol.compile(build("carol", false).dir.path()), 503,
                 "--max-queued");
  write_file(gate, "");
  for (const auto& [client, id] : jobs)
    EXPECT_EQ(client->wait_for(id, "finished").fields.value("status", ""),
              "finished");
  const std::string ran = brax::testing::read_file(order);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 9) << ran;
}

void sparse_files_in_the_cache(Scene& scene) {
  const ServiceClient alice = scene.as(ClientCertificate::kAlice);
  const ServiceClient bob = scene.as(ClientCertificate::kBob);
  const fs::path marks = scene.scratch / "marks";
  // Bob's entry: a MiB of real data, and a note when it is found again.
  const Project warm(
      "[ -f \"$CARGO_TARGET_DIR/warm\" ] && echo bob-warm >> " +
      marks.string() +
      "; head -c 1048576 /dev/zero > \"$CARGO_TARGET_DIR/warm\"; " +
      kArtifactBuild);
  const std::string first = submit(bob, warm);
  ASSERT_EQ(bob.wait_for(first, "finished").fields.value("status", ""),
            "finished");
  // Alice's: 192 MiB that take no blocks, in two builds.
  for (const char* package : {"one", "two"}) {
    Project sparse(
        "for i in 1 2 3; do truncate -s 32M \"$CARGO_TARGET_DIR/sparse$i\";"
        " done; echo sparse $(stat -c %s \"$CARGO_TARGET_DIR/sparse3\")"
        " $(du -k \"$CARGO_TARGET_DIR/sparse3\" | cut -f1) >> " +
        marks.string() + "; " + kArtifactBuild);
    write_file(sparse.dir / "Cargo.toml",
               std::string("[package]\nname = \"") + package + "\"\n");
    const std::string id = submit(alice, sparse);
    ASSERT_EQ(alice.wait_for(id, "finished").fields.value("status", ""),
              "finished");
  }
  const std::string second = submit(bob, warm);
  ASSERT_EQ(bob.wait_for(second, "finished").fields.value("status", ""),
            "finished");
  EXPECT_EQ(brax::testing::read_file(marks),
            "sparse 33554432 0\nsparse 33554432 0\nbob-warm\n");
}

TEST(FairShareTest, OneClientCannotStarveTheOthers) {
  // A refused handshake or a reset connection must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const Case kCases[] = {
      {"failing jobs submitted and polled on",
       [](ServerOptions& o) { o.client_jobs = 3; }, fails_and_polls},
      {"a backlog of one client against another's one job",
       [](ServerOptions& o) {
         o.workers = 1;
         o.client_builds = 1;
         o.client_queue = 4;
       },
       backlog_waits_its_turn},
      {"uploads beyond the disk budget, a build beside a kept job",
       [](ServerOptions& o) {
         o.disk_budget = 4u << 20;
         o.client_disk = 8u << 20;
       },
       budget_held_at_submission},
      {"finished jobs, read and kept, against the client's disk share",
       [](ServerOptions& o) { o.disk_budget = 8u << 20; },
       finished_jobs_hold_only_their_share},
      {"two clients filling the queue before a third one's first job",
       [](ServerOptions& o) {
         o.workers = 1;
         o.client_builds = 1;
         o.max_queued = 6;
         o.client_queue = 4;
       },
       busy_identities_fill_the_queue},
      {"sparse files in the warm cache against another client's entry",
       [](ServerOptions& o) { o.cache_size = 16u << 20; },
       sparse_files_in_the_cache},
      {"a download reset half way", [](ServerOptions&) {}, download_cut_off},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.options.client_ca = TestPki::instance().client_ca_file();
    scene.options.build_command = shell("sh ./build.sh");
    // Builds leave marks outside their jobs, which the sandbox forbids.
    scene.options.sandbox.mode = SandboxMode::kNone;
    c.configure(scene.options);
    scene.start();
    c.attack(scene);
    expect_ordinary_build(scene);
  }
}

}  // namespace
}  // namespace brax::server::testing
