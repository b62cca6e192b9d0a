// Unpacks a .crate (a gzip-compressed tar of `NAME-VERSION/...`) into a
// directory the server owns, as one entry of the crate store. Only regular
// files and directories are taken: links, devices and any path that leaves
// `NAME-VERSION/` are refused, and so is an archive that unpacks to more than
// its limits.
//
// Tar layout read here (512-byte blocks): a header block per entry, name at
// 0 (100 bytes), mode at 100 (8, octal), size at 124 (12, octal or base-256),
// type at 156 (1), magic "ustar" at 257, prefix at 345 (155); the data
// follows, padded to whole blocks; two zero blocks end the archive. Type 'x'
// (a pax header whose `path` record names the next entry) and 'L' (a GNU long
// name) give names longer than the header holds; 'g' (global pax) is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "server/outcome.h"

namespace brax::server {

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{512} << 20;  // file contents in all
  std::uint64_t max_entries = 20'000;                  // files and directories
};

// Unpacks `crate` into the open, empty directory `directory_fd`, dropping the
// leading `prefix/` (NAME-VERSION) of every path. Files are created anew
// (never through an existing name) with mode 0644, or 0755 when the archive
// marks them executable; directories 0755. Fails at the first fault; what
// was written by then is the caller's to remove. *unpacked_bytes is the
// total size of the files written.
Outcome unpack_crate(const Bytes& crate, std::string_view prefix,
                     int directory_fd, const UnpackLimits& limits,
                     std::uint64_t* unpacked_bytes);

}  // namespace brax::server
