// Intake: before a job's build, the server itself brings every crate its
// Cargo.lock names from crates.io into one sealed directory, reading nothing
// of the project but Cargo.lock and running none of its code. Each crate
// comes, in this order, from the crate store (by SHA-256), from Debian's
// registry when it holds that exact version with the lock's checksum (or,
// for a lock carrying Debian's placeholder, under that same placeholder), or
// from the registry, verified against the lock before it is stored. The
// build then sees exactly those crates, read-only, as cargo's source
// replacement for crates.io, and stays offline: its seal, a directory of
// its own where each store entry is hard-linked, is all it sees of the
// store, never the store itself nor another job's seal. A crate no source can
// give (git sources, other registries, not found, a checksum that differs, a
// registry out of reach) fails the job before its build, one line per crate.
// Thread-safe: jobs on several workers take crates in at once, and a crate
// two of them need is fetched once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/crates/cargo_lock.h"
#include "server/crates/crate_store.h"
#include "server/crates/registry_client.h"
#include "server/mutex.h"

namespace brax::server {

struct IntakeSettings {
  // <state>/crates: the store's entries and the jobs' seals (seals/NAME),
  // on one file system.
  std::filesystem::path directory;
  // Where a build sees its own seal (read-only, kSandboxCrateStore in the
  // sandbox; the same path in every build, so cargo sees every crate at
  // SHOWN_AT/NAME-VERSION whichever job it is); empty: at the seal's own
  // path. The seals' cargo settings name it.
  std::filesystem::path shown_at;
  std::uint64_t store_size = std::uint64_t{4} << 30;  // bytes
  // Debian's registry (--crates-dir); empty: none.
  std::filesystem::path debian_dir;
  // Where crates are fetched from; none: fetching is off.
  std::optional<RegistrySettings> registry;
};

// One job's sealed crates: the directory of its locked crates (store
// entries hard-linked, Debian's directories by symbolic link) and the holds
// that keep those store entries from eviction. Both go when this does.
class CrateSeal {
 public:
  CrateSeal(CrateStore& store, std::filesystem::path directory,
            std::vector<std::string> held);
  ~CrateSeal();
  CrateSeal(const CrateSeal&) = delete;
  CrateSeal& operator=(const CrateSeal&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // Leaves the directory in place when this goes (for a build that goes on
  // after the server); the holds still end.
  void keep_directory() { keep_ = true; }

 private:
  CrateStore& store_;
  const std::filesystem::path directory_;
  bool keep_ = false;
  const std::vector<std::string> held_;
};

// A crates.io crate of the lock as its build sees it, and where the server
// had it from: "store", "debian" or "fetched".
struct SealedCrate {
  LockedCrate crate;
  std::string from;
};

struct IntakeResult {
  bool ok = false;
  // Whether the lock's crates were taken in (not for a project without
  // Cargo.lock or one that vendors them), and which, in the lock's order.
  bool taken_in = false;
  std::vector<SealedCrate> crates;
  std::string log;  // whole lines for the job's log, each "[brax_server] ..."
  // Set when the build must see the seal: a cargo configuration that makes
  // it crates.io's replacement (for the build's cargo home), and the seal.
  std::string cargo_config;
  std::unique_ptr<CrateSeal> seal;
};

class CrateIntake {
 public:
  // Fatal stop when the store cannot be made or the registry settings are
  // not usable.
  explicit CrateIntake(IntakeSettings settings);
  CrateIntake(const CrateIntake&) = delete;
  CrateIntake& operator=(const CrateIntake&) = delete;

  // The store and the seals' directory.
  const std::filesystem::path& directory() const { return settings_.directory; }
  // The seals, each named as take_in was told: a build sees only its own.
  std::filesystem::path seals_directory() const {
    return settings_.directory / "seals";
  }
  CrateStore& store() { return store_; }

  // Takes in the crates of the project unpacked in `job_directory` (fresh
  // from its upload, written by no build yet), sealing them in a directory
  // named `seal_name`. A project without Cargo.lock, or one whose own cargo
  // configuration replaces crates.io (vendored crates), gets no seal and
  // builds as before, with a line saying so.
  IntakeResult take_in(const std::filesystem::path& job_directory,
                       const std::string& seal_name);

  // Removes the seal named `seal_name`, if there is one.
  void remove_seal(const std::string& seal_name);

  // Removes the seals of jobs that are gone (an earlier start's), keeping
  // those named in `keep`.
  void remove_seals_except(const std::vector<std::string>& keep);

 private:
  IntakeResult take_in_unguarded(const std::filesystem::path& job_directory,
                                 const std::string& seal_name);
  // Fetches and stores one crate, or waits for the job already doing so;
  // "" when it is in the store (held for the caller), else why not.
  std::string fetch(const LockedCrate& crate, std::uint64_t* fetched_bytes);

  const IntakeSettings settings_;
  CrateStore store_;
  std::unique_ptr<RegistryClient> registry_;
  Mutex mutex_;  // guards in_flight_
  // Fetches under way, by checksum; the value is the fetch's error or "".
  std::map<std::string, std::shared_future<std::string>> in_flight_
      GUARDED_BY(mutex_);
};

// The Debian package that would carry `crate_name`, such as
// librust-regex+default-dev.
std::string debian_package_of(const std::string& crate_name);

}  // namespace brax::server
