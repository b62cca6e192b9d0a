// The server's own resources failing it: its state directory's disk full
// during a submission and during a build, uploads arriving together on a
// small disk, the job database locked by another
// process past the busy timeout, the cache directory unwritable. In each case
// the request or the job at fault fails with a reason, the server keeps
// serving, the job that had finished before is still there, and an ordinary
// run afterwards succeeds. The server runs as its own process, so a fault
// that stopped it would show as a refused connection, not as a crashed test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "server/jobs/disk_reserve.h"
#include "support/background_process.h"
#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

using brax::testing::BackgroundProcess;

// A tmpfs of `size` mounted on `directory` (read-only when asked) until the
// object goes.
class Mount {
 public:
  Mount(const std::filesystem::path& directory, const std::string& size,
        bool read_only = false)
      : directory_(directory) {
    std::filesystem::create_directories(directory);
    const std::string data = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", directory.c_str(), "tmpfs", read_only ? MS_RDONLY : 0,
                data.c_str()) != 0)
      ADD_FAILURE() << "cannot mount a tmpfs on " << directory << ": "
                    << std::strerror(errno) << " (the tests run as root)";
    else
      mounted_ = true;
  }
  ~Mount() {
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
  }

 private:
  std::filesystem::path directory_;
  bool mounted_ = false;
};

// An ext4 file system of `size` with `inodes` inodes in a file of its own,
// loop-mounted on `directory` until the object goes: a disk whose free
// space and inodes the test controls.
class LoopDisk {
 public:
  LoopDisk(const std::filesystem::path& directory, const std::string& size,
           int inodes)
      : directory_(directory) {
    std::filesystem::create_directories(directory);
    const std::string image = (image_dir_ / "disk.img").string();
    // No blocks kept for root: the server runs as root here.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"truncate", "-s", size, image},
          {"mkfs.ext4", "-q", "-F", "-m", "0", "-N", std::to_string(inodes),
           image},
          {"mount", "-o", "loop", image, directory.string()}}) {
      const auto done = run_process(step);
      if (done.exit_status != 0) {
        ADD_FAILURE() << step.front() << " failed: " << done.err
                      << " (the tests run as root, with loop devices)";
        return;
      }
    }
    mounted_ = true;
    ::chmod(directory.c_str(), 0700);
  }
  ~LoopDisk() {
    if (mounted_) run_process({"umount", directory_.string()});
  }

 private:
  TempDir image_dir_;
  std::filesystem::path directory_;
  bool mounted_ = false;
};

// Writes zeros to `file` until its file system is full.
void fill_up(const std::filesystem::path& file) {
  run_process(
      {"sh", "-c",
       "dd if=/dev/zero of='" + file.string() + "' bs=64k 2>/dev/null; true"});
}

// A project whose build copies tag.txt to target/release/app.
class Project {
 public:
  explicit Project(const std::string& tag) {
    write_file(dir_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(dir_ / "tag.txt", tag);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  const std::filesystem::path& operator*() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A build that copies tag.txt; in a project holding "fill" it first writes
// zeros into the job directory until the disk is full, and fails as a build
// would that meets a full disk.
constexpr const char* kBuild =
    "if [ -f fill ]; then dd if=/dev/zero of=zeros bs=64k || exit 1; fi; "
    "mkdir -p target/release && cp tag.txt target/release/app && "
    "chmod 755 target/release/app";

struct JobRun {
  std::string id;  // empty: the submission was refused
  Exchange reply;  // the last status reply, or the refusal
};

// Submits `project` and waits for its end.
JobRun run_job(const ServiceClient& server, const Project& project) {
  const Exchange submitted = server.compile(project.path(), true);
  const std::string id = submitted.fields.value("id", "");
  if (id.empty()) return {"", submitted};
  return {id, server.wait_for(id, "finished")};
}

// What a case sees of the server: it is serving, and what it printed.
struct Fault {
  const char* name;
  // Where the state directory lives: on a small tmpfs of its own.
  bool small_disk;
  // Sets the fault up before the faulty run; what it returns undoes it.
  std::function<std::function<void()>(const std::filesystem::path& state)>
      apply;
  // The project of the faulty run is marked so its build fills the disk.
  bool build_fills_disk;
  // The server may also outwait the fault and run the job to its end.
  bool may_outwait;
};

TEST(FaultTest, TheJobAtFaultFailsAndTheServerKeepsServing) {
  // A server that stopped shows as failed exchanges, not as this test's end.
  ::signal(SIGPIPE, SIG_IGN);
  const Fault kFaults[] = {
      {"disk full during a submission", true,
       [](const std::filesystem::path& state) -> std::function<void()> {
         const std::filesystem::path filler = state / "filler";
         fill_up(filler);
         EXPECT_LT(free_bytes(state).value_or(0), 64u << 10);
         return [filler] { std::filesystem::remove(filler); };
       },
       false, false},
      {"disk full during a build", true,
       [](const std::filesystem::path& state) -> std::function<void()> {
         // The failed job's zeros are the operator's to clear.
         return [state] {
           for (const auto& entry :
                std::filesystem::recursive_directory_iterator(state / "jobs"))
             if (entry.path().filename() == "zeros")
               std::filesystem::remove(entry.path());
         };
       },
       true, false},
      {"job database locked past the busy timeout", false,
       [](const std::filesystem::path& state) -> std::function<void()> {
         // Holds an exclusive lock for 8 s, longer than the server waits.
         auto holder =
             std::make_shared<BackgroundProcess>(std::vector<std::string>{
                 "python3", "-c",
                 "import sqlite3, sys, time\n"
                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                 "c.execute('BEGIN EXCLUSIVE')\n"
                 "print('locked', flush=True)\n"
                 "time.sleep(8)\n",
                 (state / "jobs.db").string()});
         EXPECT_NE(holder->wait_for_line("locked"), "");
         return [holder]() mutable { holder.reset(); };
       },
       false, true},
      {"cache directory unwritable", false,
       [](const std::filesystem::path& state) -> std::function<void()> {
         auto read_only = std::make_shared<Mount>(state / "cache", "1m", true);
         const std::string probe = (state / "cache" / "probe").string();
         const int written = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
         EXPECT_EQ(written, -1) << "the cache directory took a file";
         EXPECT_EQ(errno, EROFS);
         if (written >= 0) ::close(written);
         return [read_only]() mutable { read_only.reset(); };
       },
       false, false},
  };
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    TempDir root;
    const std::filesystem::path state = root / "state";
    std::optional<Mount> small_disk;
    if (fault.small_disk) small_disk.emplace(state, "24m");
    std::vector<std::string> options = {"--sandbox", "none", "--build-shell",
                                        kBuild};
    // The small disk is all the room there is: no reserve kept apart.
    if (fault.small_disk)
      options.insert(options.end(), {"--min-free-disk", "1M"});
    ServerProcess server(state, options, /*log_requests=*/true);

    const Project before("before");
    const JobRun finished = run_job(server, before);
    ASSERT_EQ(finished.reply.fields.value("status", ""), "finished")
        << finished.reply.body;

    const std::function<void()> undo = fault.apply(state);
    const Project faulty("faulty");
    if (fault.build_fills_disk) write_file(*faulty / "fill", "");
    const JobRun at_fault = run_job(server, faulty);
    // Refused with a server-side status and a reason, or accepted and
    // failed with one in its log.
    const Exchange& reply = at_fault.reply;
    if (!at_fault.id.empty()) {
      const std::string status = reply.fields.value("status", "");
      if (!(fault.may_outwait && status == "finished")) {
        EXPECT_EQ(status, "error") << reply.body;
      }
      EXPECT_NE(log_of(reply), "") << reply.body;
      if (fault.build_fills_disk) {
        EXPECT_NE(log_of(reply).find("No space left on device"),
                  std::string::npos)
            << log_of(reply);
      }
    } else {
      EXPECT_GE(reply.status, 500) << reply.body;
      EXPECT_LT(reply.status, 600) << reply.body;
      EXPECT_NE(reply.fields.value("error", ""), "") << reply.body;
    }
    undo();

    const Project after("after");
    // Room comes back as the server notices it: a refusal for want of it
    // is tried again, for 30 s at most.
    JobRun ordinary = run_job(server, after);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ordinary.id.empty() && ordinary.reply.status == 507 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ordinary = run_job(server, after);
    }
    EXPECT_EQ(ordinary.reply.fields.value("status", ""), "finished")
        << ordinary.reply.body << "\nserver output:\n"
        << server.output_so_far();
    EXPECT_EQ(artifact_of(server.download(ordinary.id), "release/app"),
              "after");
    EXPECT_EQ(artifact_of(server.download(finished.id), "release/app"),
              "before")
        << server.output_so_far();
  }
}

// Four uploads arriving at once on a small disk: together they are admitted
// only as far as the free space above --min-free-disk holds them, however
// their unpacking interleaves; one that runs out of inodes half way gets
// 507; and an ordinary build afterwards gets its own binary.
TEST(FaultTest, UploadsTogetherKeepTheFreeSpaceFloor) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir root;
  const std::filesystem::path state = root / "state";
  const LoopDisk disk(state, "160M", 256);
  const std::uint64_t fresh = free_bytes(state).value_or(0);
  ASSERT_GT(fresh, std::uint64_t{120} << 20);
  constexpr std::uint64_t kUpload = std::uint64_t{24} << 20;
  // Room above the floor for two uploads and a half, beside the
  // database's reserve of 8 MiB and a MiB of the server's own files.
  const std::uint64_t floor = fresh - (9u << 20) - kUpload * 5 / 2;
  const std::vector<std::string> options = {
      "--sandbox",          "none", "--build-shell", kBuild, "--min-free-disk",
      std::to_string(floor)};
  ServerProcess server(state, options, /*log_requests=*/true);

  std::vector<std::unique_ptr<Project>> projects;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    projects.push_back(std::make_unique<Project>("upload" + std::to_string(i)));
    // Zeros: a few KiB in the archive, 24 MiB once unpacked.
    write_file(projects.back()->path() / "blob", std::string(kUpload, '\0'));
    bodies.push_back(compile_body(projects.back()->path()));
  }
  std::vector<Exchange> replies(4);
  {
    std::vector<std::jthread> uploads;
    for (int i = 0; i < 4; ++i)
      uploads.emplace_back(
          [&, i] { replies[i] = server.post("/compile", bodies[i], true); });
  }
  int admitted = 0;
  for (const Exchange& reply : replies) {
    if (reply.status == 200) {
      ++admitted;
      continue;
    }
    EXPECT_EQ(reply.status, 507) << reply.body;
    EXPECT_NE(reply.body.find("--min-free-disk"), std::string::npos)
        << reply.body;
  }
  // The attack ran: all four were answered, and the disk took what fit.
  EXPECT_GE(admitted, 1);
  EXPECT_LE(admitted, 2);
  EXPECT_GE(free_bytes(state).value_or(0), floor)
      << "the uploads took the disk below the floor";
  for (const Exchange& reply : replies)
    if (reply.status == 200) {
      const std::string id = reply.fields.value("id", "");
      EXPECT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
                "finished");
      EXPECT_EQ(server.download(id).status, 200);
    }

  // Far more files than the disk has inodes left: the unpacking fails half
  // way, as a full disk, and leaves nothing behind.
  const Project many("many");
  for (int i = 0; i < 400; ++i)
    write_file(many.path() / "files" / std::to_string(i), "x");
  const Exchange out_of_inodes = server.compile(many.path(), true);
  EXPECT_EQ(out_of_inodes.status, 507) << out_of_inodes.body;
  EXPECT_NE(out_of_inodes.body.find("ran out while unpacking"),
            std::string::npos)
      << out_of_inodes.body;
  EXPECT_NE(out_of_inodes.body.find("No space left on device"),
            std::string::npos)
      << out_of_inodes.body;

  JobRun ordinary = run_job(server, Project("after"));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ordinary.id.empty() && ordinary.reply.status == 507 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ordinary = run_job(server, Project("after"));
  }
  EXPECT_EQ(ordinary.reply.fields.value("status", ""), "finished")
      << ordinary.reply.body << "\nserver output:\n"
      << server.output_so_far();
  EXPECT_EQ(artifact_of(server.download(ordinary.id), "release/app"), "after");
}

// Polls /readyz until it answers `wanted`, for at most 10 s.
Exchange ready_within(const ServiceClient& server, int wanted) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Exchange reply;
  do {
    reply = server.get("/readyz");
    if (reply.status == wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return reply;
}

// Started again on a full disk with its real toolchain, the server tries
// that toolchain where there is room, starts not ready, serves the job it
// holds, refuses uploads for want of room, and builds again once there is.
TEST(FaultTest, AServerStartedOnAFullDiskServesWhatItHolds) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir root;
  const std::filesystem::path state = root / "state";
  const Mount small_disk(state, "24m");
  std::optional<ServerProcess> server(
      std::in_place, state,
      std::vector<std::string>{"--sandbox", "none", "--build-shell", kBuild,
                               "--min-free-disk", "1M"});
  const JobRun finished = run_job(*server, Project("before"));
  ASSERT_EQ(finished.reply.fields.value("status", ""), "finished")
      << finished.reply.body;
  server->kill_now();
  server.reset();

  const std::filesystem::path filler = state / "filler";
  fill_up(filler);
  ASSERT_LT(free_bytes(state).value_or(0), 64u << 10);
  // No --build-shell: the start-up build of an empty library runs, in the
  // sandbox, as a build does.
  server.emplace(
      state, std::vector<std::string>{"--cargo", "/usr/bin/cargo", "--registry",
                                      "", "--min-free-disk", "1M"});
  EXPECT_NE(server->wait_for_line("is full"), "") << server->output_so_far();
  const Exchange unready = ready_within(*server, 503);
  EXPECT_EQ(unready.status, 503);
  EXPECT_NE(unready.body.find("disk: the state directory's file system has"),
            std::string::npos)
      << unready.body;
  EXPECT_EQ(artifact_of(server->download(finished.id), "release/app"),
            "before");
  const JobRun refused = run_job(*server, Project("refused"));
  EXPECT_EQ(refused.id, "");
  EXPECT_EQ(refused.reply.status, 507) << refused.reply.body;

  std::filesystem::remove(filler);
  EXPECT_EQ(ready_within(*server, 200).status, 200);
  TempDir hello;
  write_file(hello / "Cargo.toml",
             "[package]\nname = \"hello\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n");
  write_file(hello / "src/main.rs", "fn main() { println!(\"after\"); }\n");
  const Exchange submitted = server->compile(hello.path());
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");
  const Exchange built = server->wait_for(id, "finished");
  EXPECT_EQ(built.fields.value("status", ""), "finished") << log_of(built);
  EXPECT_NE(artifact_of(server->download(id), "release/hello"), "");
}

// With no room on the state directory's disk nor in the temporary
// directory, the start-up build cannot run anywhere: the refusal says so,
// not that cargo is broken.
TEST(FaultTest, AStartWithNoRoomAnywhereSaysSo) {
  TempDir root;
  const std::filesystem::path state = root / "state";
  const std::filesystem::path temporary = root / "tmp";
  const Mount small_state(state, "8m");
  const Mount small_temporary(temporary, "1m");
  std::filesystem::permissions(temporary, std::filesystem::perms(01777));
  // Its certificates and job database made while there was room.
  ServerProcess(state, {"--sandbox", "none", "--build-shell", "true",
                        "--min-free-disk", "1M"})
      .kill_now();
  fill_up(state / "filler");
  fill_up(temporary / "filler");
  ASSERT_LT(free_bytes(temporary).value_or(0), 64u << 10);
  brax::testing::ProcessOptions with_temporary;
  with_temporary.environment = {{"TMPDIR", temporary.string()}};
  const auto started = run_process(
      {BRAX_SERVER_PATH, "--port", "0", "--state-dir", state.string(),
       "--cargo", "/usr/bin/cargo", "--registry", "", "--min-free-disk", "1M"},
      with_temporary);
  EXPECT_TRUE(started.exited) << started.err;
  EXPECT_EQ(started.exit_status, 1);
  EXPECT_NE(started.err.find("no space left on the file system of " +
                             temporary.string()),
            std::string::npos)
      << started.err;
  EXPECT_NE(started.err.find("No space left on device"), std::string::npos)
      << started.err;
  EXPECT_EQ(started.err.find("cargo-web"), std::string::npos) << started.err;
}

// Started with its builds' memory at 512 MiB, the server tries its
// toolchain under the same limit a build gets (a cgroup, not an
// address-space limit, which rustc cannot compile in), and starts.
TEST(FaultTest, AServerWithBuildsOf512MiBStarts) {
  TempDir state;
  ServerProcess server(state.path(), {"--cargo", "/usr/bin/cargo", "--registry",
                                      "", "--build-memory", "512M"});
  EXPECT_EQ(server.get("/readyz").status, 200);
}

}  // namespace
}  // namespace brax::server::testing
