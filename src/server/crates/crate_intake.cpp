/*
 * Turns the Cargo.lock of an unpacked project into a directory of the crates it names and a cargo
 * configuration pointing there. take_in guards take_in_unguarded, which sorts the locked crates by
 * source, takes holds on those already stored, fetches the missing ones on a thread each, then
 * fills the directory with links. The holds pass to a CrateSeal before the next return, so a
 * failed job gives them back through its destructor. Jobs running at once meet in fetch, where
 * in_flight_, guarded by mutex_, lets one wait for another's download.
 */
#include "server/crates/crate_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/toolchain.h"
#include "server/start_up.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxLockSize = 8 << 20;
constexpr std::uint64_t kMaxProjectConfigSize = 1 << 20;
constexpr const char* kNote = "[brax_server] ";

// A regular file of the upload, read without following a link; nothing
// when it is missing (or not a regular file) and *error set when it is
// there but cannot be read or is larger than `limit`.
std::optional<std::string> read_upload_file(const fs::path& path,
                                            std::uint64_t limit,
                                            std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat below
  // then turns it away as no regular file.
  const FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, which counts as
    // missing, like ENOENT. Other causes set *error, by which a caller tells unreadable from
    // absent.
    if (errno != ENOENT && errno != ELOOP)
      *error = path.filename().string() + ": " + describe_os_error(errno);
    return std::nullopt;
  }
  struct stat status;
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_size) > limit) {
    *error = path.filename().string() + " is larger than " +
             std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  Bytes contents;
  if (const int failure = read_to_end(file.get(), contents); failure != 0) {
    *error = path.filename().string() + ": " + describe_os_error(failure);
    return std::nullopt;
  }
  return std::string(contents.begin(), contents.end());
}

// Whether the project's own cargo configuration replaces crates.io (what
// `cargo vendor` asks to add): then it brings its crates itself. Only
// looked for, not interpreted.
bool vendors_its_crates(const fs::path& job_directory) {
  for (const char* name : {".cargo/config.toml", ".cargo/config"}) {
    std::string ignored;
    const std::optional<std::string> text =
        read_upload_file(job_directory / name, kMaxProjectConfigSize, &ignored);
    if (text && text->find("replace-with") != std::string::npos) return true;
  }
  return false;
}

// The checksum Debian recorded for its copy of the crate, or "".
std::string debian_checksum(const fs::path& debian_dir,
                            const LockedCrate& crate) {
  if (debian_dir.empty()) return "";
  std::string ignored;
  const std::optional<std::string> text = read_upload_file(
      debian_dir / (crate.name + "-" + crate.version) / ".cargo-checksum.json",
      kMaxProjectConfigSize, &ignored);
  if (!text) return "";
  // With exceptions turned off, text that is no JSON gives a discarded value, which is_object()
  // refuses; so a broken record ends as "", the same as no record.
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("package") ||
      !record["package"].is_string())
    return "";
  return record["package"].get<std::string>();
}

std::string crate_label(const LockedCrate& crate) {
  return "crate " + crate.name + " " + crate.version;
}

std::string what_to_do(const LockedCrate& crate) {
  return "the operator may install " + debian_package_of(crate.name) +
         " (Debian's one version of it), or vendor the crates (cargo "
         "vendor) and submit again";
}

// KiB are rounded up, so 1 byte shows as "1 KiB"; from 1,048,576 bytes on it is MiB with one
// decimal, 1,572,864 giving "1.5 MiB".
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes < (1 << 20))
    std::snprintf(text, sizeof text, "%llu KiB",
                  static_cast<unsigned long long>((bytes + 1023) / 1024));
  else
    std::snprintf(text, sizeof text, "%.1f MiB",
                  static_cast<double>(bytes) / (1 << 20));
  return text;
}

// Shows the store entry at `entry` in the seal `seal_fd` as `name`: its
// directories made anew and each file hard-linked, so the build sees the
// crate's own files (the store's inodes, their times the same in every job)
// and nothing else of the store, and keeps them should the store evict the
// entry meanwhile. Only the server writes the store and the seals.
Outcome link_entry(const fs::path& entry, int seal_fd,
                   const std::string& name) {
  const FileDescriptor from = open_directory(entry.string());
  if (from.get() < 0 || ::mkdirat(seal_fd, name.c_str(), 0755) != 0)
    return Outcome::failure(describe_os_error(errno));
  const FileDescriptor to = open_beneath(seal_fd, name, O_RDONLY | O_DIRECTORY);
  if (to.get() < 0) return Outcome::failure(describe_os_error(errno));
  int failure = 0;
  walk_beneath(from.get(), [&](int parent_fd, const std::string& file,
                               const std::string& relative,
                               const struct stat& status) {
    if (failure != 0) return false;
    if (S_ISDIR(status.st_mode)) {
      // `relative` is the path from the entry's top, so a directory has to be made here before the
      // files beneath it can be linked.
      if (::mkdirat(to.get(), relative.c_str(), 0755) != 0) failure = errno;
      return failure == 0;
    }
    // What is neither a directory nor a regular file is left out of the seal. The
    // .cargo-checksum.json that CrateStore::add wrote is a regular file and comes along.
    if (S_ISREG(status.st_mode) &&
        ::linkat(parent_fd, file.c_str(), to.get(), relative.c_str(), 0) != 0)
      failure = errno;
    return false;
  });
  if (failure != 0)
    return Outcome::failure(
        describe_os_error(failure) +
        (failure == EXDEV ? " (the crate store and its seals must share a "
                            "file system)"
                          : ""));
  return Outcome::success();
}

IntakeResult fail_with(std::string log) {
  IntakeResult result;
  result.log = std::move(log);
  return result;
}

}  // namespace

// Lower-cases the name and turns '_' into '-', so serde_json gives librust-serde-json+default-dev.
std::string debian_package_of(const std::string& crate_name) {
  std::string name;
  for (char c : crate_name)
    name += c == '_' ? '-' : static_cast<char>(std::tolower(c));
  return "librust-" + name + "+default-dev";
}

// Takes over holds already acquired, one per element of `held`, and does not touch the directory.
// It keeps a reference to the store, so a seal must go before the CrateIntake that owns that
// store.
CrateSeal::CrateSeal(CrateStore& store, fs::path directory,
                     std::vector<std::string> held)
    : store_(store), directory_(std::move(directory)), held_(std::move(held)) {}

CrateSeal::~CrateSeal() {
  std::error_code ignored;
  // remove_all does not follow symbolic links, so Debian's directories stay; of hard-linked files
  // just this seal's names go, while the store's remain.
  if (!keep_) fs::remove_all(directory_, ignored);
  for (const std::string& checksum : held_) store_.release(checksum);
}

// store_ reads settings_, not the parameter, which has been moved from by then; this relies on
// settings_ being declared before store_ in the class.
CrateIntake::CrateIntake(IntakeSettings settings)
    : settings_(std::move(settings)),
      store_(settings_.directory, settings_.store_size) {
  make_directories_at_start(seals_directory());
  ::chmod((seals_directory()).c_str(), 0755);
  // Left null when no registry is set. fetch uses registry_ without a check, so take_in_unguarded
  // tests it before marking a crate kFetch.
  if (settings_.registry)
    registry_ = std::make_unique<RegistryClient>(*settings_.registry);
}

void CrateIntake::remove_seal(const std::string& seal_name) {
  std::error_code ignored;
  fs::remove_all(seals_directory() / seal_name, ignored);
}

void CrateIntake::remove_seals_except(const std::vector<std::string>& keep) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(seals_directory(), error)) {
    if (std::find(keep.begin(), keep.end(), entry.path().filename()) ==
        keep.end()) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// The first caller for a checksum downloads it; others arriving meanwhile wait on its future. A
// caller that gets "" has a hold of its own: the downloader's comes from store_.add, a waiter's
// from acquire. *fetched_bytes is set by the downloader alone, so a shared download is counted
// once.
std::string CrateIntake::fetch(const LockedCrate& crate,
                               std::uint64_t* fetched_bytes) {
  std::promise<std::string> done;
  std::shared_future<std::string> waiting;
  {
    // Looking up and inserting happen under one lock; otherwise two jobs could both find nothing
    // and both download. The wait and the download run outside it, so fetches of other crates go
    // on.
    MutexLock lock(mutex_);
    const auto found = in_flight_.find(crate.checksum);
    if (found != in_flight_.end()) {
      waiting = found->second;
    } else {
      in_flight_.emplace(crate.checksum, done.get_future().share());
    }
  }
  if (waiting.valid()) {
    // Another job fetches it; its result is this job's too.
    std::string error = waiting.get();
    if (!error.empty()) return error;
    // The downloader's hold is not this job's. It may have ended before this thread woke, and the
    // entry may have been evicted since, so acquire can fail even after a good fetch.
    if (store_.acquire(crate.checksum)) return "";
    return "it left the crate store as soon as it was fetched (the store "
           "is too small for the jobs at hand); submit again";
  }
  std::string error;
  // Whatever happens, the jobs waiting for this fetch get an answer.
  try {
    FetchResult result =
        registry_->download(crate.name, crate.version, crate.checksum);
    if (result.end != FetchEnd::kFetched) {
      error = "from " + result.url + ": " + result.detail;
      if (result.end == FetchEnd::kNotFound) error += "; " + what_to_do(crate);
    } else if (const Outcome stored = store_.add(crate.name, crate.version,
                                                 crate.checksum, result.body);
               !stored.ok()) {
      error = "from " + result.url + ": " + stored.reason() +
              "; nothing was stored";
    } else {
      *fetched_bytes = result.body.size();
    }
  } catch (const std::exception& failure) {
    error = std::string("could not be fetched: ") + failure.what();
  }
  {
    MutexLock lock(mutex_);
    // Waiters keep their own copy of the shared future, so erasing does not disturb them. A failed
    // fetch is not remembered: a later job starts a new download.
    in_flight_.erase(crate.checksum);
  }
  done.set_value(error);
  return error;
}

IntakeResult CrateIntake::take_in(const fs::path& job_directory,
                                  const std::string& seal_name) {
  // What a library throws (a thread that cannot start, memory) fails this
  // job alone.
  try {
    return take_in_unguarded(job_directory, seal_name);
  } catch (const std::exception& failure) {
    return fail_with(kNote + std::string("taking in the crates failed: ") +
                     failure.what() + "\n");
  }
}

IntakeResult CrateIntake::take_in_unguarded(const fs::path& job_directory,
                                            const std::string& seal_name) {
  const auto started = std::chrono::steady_clock::now();
  // Asked before Cargo.lock is read, so a project that brings its crates is not refused for git
  // sources or a missing checksum in its lock.
  if (vendors_its_crates(job_directory)) {
    IntakeResult result;
    result.ok = true;
    result.log = std::string(kNote) +
                 "the project brings its own crates (its .cargo/config.toml "
                 "replaces crates.io): built as it is, nothing fetched\n";
    return result;
  }
  std::string error;
  const std::optional<std::string> text =
      read_upload_file(job_directory / "Cargo.lock", kMaxLockSize, &error);
  if (!text) {
    // read_upload_file leaves error empty when there is no regular Cargo.lock, which is allowed; a
    // set error means it is there but unusable, and that fails the job.
    if (!error.empty()) return fail_with(kNote + error + "\n");
    IntakeResult result;
    result.ok = true;
    result.log =
        std::string(kNote) +
        "no Cargo.lock: crates are resolved offline against the server's "
        "local crates; commit a Cargo.lock and the server fetches exactly "
        "the versions it names\n";
    return result;
  }
  const std::optional<std::vector<LockedCrate>> lock =
      read_cargo_lock(*text, &error);
  if (!lock) return fail_with(kNote + error + "\n");

  // Where each crates.io crate comes from; faults, one line each.
  std::string faults;
  std::string notes;
  // These point into *lock, which therefore has to stay unchanged until this function returns.
  std::vector<const LockedCrate*> wanted;
  // Locked with Debian's placeholder: served from Debian's registry, which
  // recorded the same placeholder for that exact version, or not at all
  // (nothing else can be checked against it).
  std::vector<const LockedCrate*> placeholders;
  for (const LockedCrate& crate : *lock) {
    switch (crate.origin) {
      case CrateOrigin::kLocal:
        continue;
      case CrateOrigin::kGit:
        faults += kNote + crate_label(crate) + " from " + crate.source +
                  ": git sources are not fetched; vendor it (cargo vendor) "
                  "or publish it to the server's registry\n";
        continue;
      case CrateOrigin::kOtherRegistry:
        faults += kNote + crate_label(crate) + " from " + crate.source +
                  ": only crates.io crates are taken in; vendor it (cargo "
                  "vendor) or publish it to the server's registry\n";
        continue;
      case CrateOrigin::kCratesIo:
        break;
    }
    if (crate.debian_placeholder) {
      const std::string recorded = debian_checksum(settings_.debian_dir, crate);
      if (recorded == kDebianPlaceholderChecksum) {
        placeholders.push_back(&crate);
        notes += kNote + crate_label(crate) +
                 ": locked with Debian's placeholder checksum; served from "
                 "the server's Debian registry (--crates-dir), which has "
                 "this exact version\n";
      } else {
        faults +=
            kNote + crate_label(crate) +
            ": Cargo.lock has Debian's placeholder checksum (\"" +
            std::string(kDebianPlaceholderChecksum) +
            "\"), which only Debian's own copy of that version "
            "matches, and " +
            (settings_.debian_dir.empty()
                 ? std::string("this server has no Debian registry")
             : recorded.empty()
                 ? std::string("the server's Debian registry does not have it")
                 : std::string("the server's Debian registry has it "
                               "with a real checksum, which the lock "
                               "does not record")) +
            "; make the lock where cargo uses crates.io (cargo "
            "generate-lockfile), or " +
            what_to_do(crate) + "\n";
      }
      continue;
    }
    // Such a crate must not reach `wanted`: debian_checksum gives "" for a crate it lacks, and
    // that would equal an empty lock checksum and pass as a match.
    if (crate.checksum.empty()) {
      faults += kNote + crate_label(crate) +
                " from crates.io has no checksum in Cargo.lock; let cargo "
                "write the lock again (cargo generate-lockfile)\n";
      continue;
    }
    wanted.push_back(&crate);
  }
  if (!faults.empty()) return fail_with(faults);

  // The values index counts[] below: 0 store, 1 Debian, 2 fetched. A new source needs a place
  // there too.
  enum class From { kStore, kDebian, kFetch };
  // Runs parallel to `wanted`. A crate no source has keeps the initial kStore, but its fault ends
  // the function before from[i] is read.
  std::vector<From> from(wanted.size());
  std::vector<std::string> held;
  // Indexes into `wanted`: with three wanted crates of which the last must be fetched, to_fetch is
  // {2} and fetch_errors[0] speaks of wanted[2].
  std::vector<std::size_t> to_fetch;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const LockedCrate& crate = *wanted[i];
    // A true answer has already taken the hold, so the checksum must go into `held` or it would
    // not be released.
    if (store_.acquire(crate.checksum)) {
      from[i] = From::kStore;
      held.push_back(crate.checksum);
    } else if (debian_checksum(settings_.debian_dir, crate) == crate.checksum) {
      from[i] = From::kDebian;
    } else if (registry_) {
      from[i] = From::kFetch;
      to_fetch.push_back(i);
    } else {
      faults += kNote + crate_label(crate) +
                ": neither the crate store nor Debian's registry has it, and "
                "this server fetches nothing (--registry ''); " +
                what_to_do(crate) + "\n";
    }
  }

  // A few at a time: the registry client holds the server-wide limit, so
  // one thread per crate only waits there.
  std::vector<std::string> fetch_errors(to_fetch.size());
  // Sized before the threads start and not resized: each thread writes to its own slot k, so no
  // lock is needed.
  std::vector<std::uint64_t> fetch_bytes(to_fetch.size(), 0);
  {
    // The block bounds the threads' lives: ~jthread joins, so the results are complete before they
    // are read below. The same join happens if starting a later thread throws, before the vectors
    // the threads write to are destroyed.
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < to_fetch.size(); ++k)
      threads.emplace_back([&, k] {
        // An exception leaving a thread's function would end the whole server through
        // std::terminate; here it becomes this crate's error.
        try {
          fetch_errors[k] = fetch(*wanted[to_fetch[k]], &fetch_bytes[k]);
        } catch (const std::exception& failure) {
          fetch_errors[k] = std::string("could not be had: ") + failure.what();
        }
      });
  }
  std::uint64_t fetched_bytes = 0;
  for (std::size_t k = 0; k < to_fetch.size(); ++k) {
    const LockedCrate& crate = *wanted[to_fetch[k]];
    if (fetch_errors[k].empty()) {
      held.push_back(crate.checksum);
      fetched_bytes += fetch_bytes[k];
    } else {
      faults += kNote + crate_label(crate) + " " + fetch_errors[k] + "\n";
    }
  }

  const fs::path seal_directory = seals_directory() / seal_name;
  // Made before the check of faults, and before the directory exists, so that whichever way the
  // function fails from here the holds are released and a half-filled directory is removed.
  auto seal = std::make_unique<CrateSeal>(store_, seal_directory, held);
  if (!faults.empty()) return fail_with(faults);

  std::error_code fs_error;
  // Clears what an earlier use of the same name left. If something stays behind, mkdir fails with
  // EEXIST, so the seal starts out empty.
  fs::remove_all(seal_directory, fs_error);
  if (::mkdir(seal_directory.c_str(), 0755) != 0)
    return fail_with(kNote + std::string("cannot make the crates' seal: ") +
                     describe_os_error(errno) + "\n");
  const FileDescriptor seal_fd = open_directory(seal_directory.string());
  if (seal_fd.get() < 0)
    return fail_with(kNote + std::string("cannot open the crates' seal: ") +
                     describe_os_error(errno) + "\n");
  std::size_t counts[3] = {0, 0, 0};
  // With 2 placeholders and 3 wanted crates, one from each source, counts ends as {1, 3, 1} and
  // the log says "5 crates: 3 from Debian, 1 from the store, 1 fetched".
  counts[static_cast<int>(From::kDebian)] = placeholders.size();
  for (const LockedCrate* crate : placeholders) {
    const fs::path target =
        settings_.debian_dir / (crate->name + "-" + crate->version);
    const fs::path link = seal_directory / (crate->name + "-" + crate->version);
    if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
      return fail_with(kNote + std::string("cannot seal ") +
                       crate_label(*crate) + ": " + describe_os_error(errno) +
                       "\n");
  }
  // Store entries can be linked without the store's mutex, because the holds in `seal` keep them
  // from being evicted meanwhile.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const LockedCrate& crate = *wanted[i];
    ++counts[static_cast<int>(from[i])];
    const std::string name = crate.name + "-" + crate.version;
    Outcome sealed = Outcome::success();
    if (from[i] == From::kDebian) {
      // Debian's registry is the system's, seen by every build at its own
      // path.
      const fs::path target = settings_.debian_dir / name;
      if (::symlinkat(target.c_str(), seal_fd.get(), name.c_str()) != 0 &&
          errno != EEXIST)
        sealed = Outcome::failure(describe_os_error(errno));
    } else {
      struct stat existing;
      // The same crate locked twice (it cannot be) would only meet itself.
      if (::fstatat(seal_fd.get(), name.c_str(), &existing,
                    AT_SYMLINK_NOFOLLOW) != 0)
        sealed =
            link_entry(store_.entry_path(crate.checksum), seal_fd.get(), name);
    }
    if (!sealed.ok())
      return fail_with(kNote + std::string("cannot seal ") +
                       crate_label(crate) + ": " + sealed.reason() + "\n");
  }
  const std::string timing =
      elapsed_text(std::chrono::steady_clock::now() - started);
  IntakeResult result;
  result.ok = true;
  result.taken_in = true;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    result.crates.push_back({*wanted[i], from[i] == From::kStore ? "store"
                                         : from[i] == From::kDebian
                                             ? "debian"
                                             : "fetched"});
  // Locked with Debian's placeholder: no checksum to state.
  for (const LockedCrate* crate : placeholders)
    result.crates.push_back({*crate, "debian"});
  const std::size_t taken = wanted.size() + placeholders.size();
  result.log = notes + kNote + std::to_string(taken) +
               (taken == 1 ? " crate: " : " crates: ") +
               std::to_string(counts[static_cast<int>(From::kDebian)]) +
               " from Debian, " +
               std::to_string(counts[static_cast<int>(From::kStore)]) +
               " from the store, " +
               std::to_string(counts[static_cast<int>(From::kFetch)]) +
               " fetched, " + size_text(fetched_bytes) + " in " + timing + "\n";
  // cargo must be given the path under which the build sees the seal: shown_at when set, else the
  // directory's own path.
  result.cargo_config = crate_source_config(
      settings_.shown_at.empty() ? seal_directory : settings_.shown_at);
  // From here the result owns the directory and the holds; destroying it ends both, unless
  // keep_directory was called, which spares the directory.
  result.seal = std::move(seal);
  return result;
}

}  // namespace brax::server
