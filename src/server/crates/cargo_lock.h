// Reads a project's Cargo.lock: the packages it locks, where each comes from
// and the SHA-256 of its .crate. The reader takes the form cargo writes
// (lock versions 1 to 4: `[[package]]` tables of strings and string arrays,
// `[metadata]` checksums of version 1) and nothing looser, since the lock
// decides which bytes the server fetches and seals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

enum class CrateOrigin {
  kCratesIo,       // crates.io's index, git or sparse form
  kOtherRegistry,  // any other registry+ or sparse+ source
  kGit,            // git+ sources
  kLocal,          // no source: a workspace member or path dependency
};

// What cargo writes as the checksum of a crate from Debian's registry when
// Debian recorded none for it.
inline constexpr std::string_view kDebianPlaceholderChecksum =
    "Could not get crate checksum";

struct LockedCrate {
  std::string name;
  std::string version;
  std::string source;    // as written; "" for kLocal
  std::string checksum;  // 64 lowercase hex digits, or "" when none
  CrateOrigin origin = CrateOrigin::kLocal;
  // The lock carries Debian's placeholder instead of a checksum (checksum is
  // then ""): only Debian's own copy of that version matches it.
  bool debian_placeholder = false;
};

// The packages of `text`, in the lock's order; nothing, with *error set to
// one line naming the line at fault, for anything that is not such a lock.
// Names must be crate names (ASCII letters, digits, - and _), versions
// plain version text and checksums 64 hex digits (or Debian's placeholder),
// so that what comes back can go into a URL or a file name as it is.
std::optional<std::vector<LockedCrate>> read_cargo_lock(std::string_view text,
                                                        std::string* error);

// The origin of a lock's source string.
CrateOrigin crate_origin(std::string_view source);

}  // namespace brax::server
