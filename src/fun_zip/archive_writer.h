// Writing a ZIP archive in memory, the one way this system makes archives:
// the client's project archive and the build server's artifact archive. An
// entry is a name, its contents and its UNIX mode; each is Deflate-compressed
// as it is added, so the raw contents of all entries are never held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/bytes.h"

namespace brax {

class ArchiveWriter {
 public:
  // The mode of an entry given none: a regular file, rwxr-xr-x.
  static constexpr std::uint16_t kDefaultMode = 0100755;

  // Fatal stop when no compressor can be made.
  ArchiveWriter();
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Adds the entry `name` with `contents` (taken over and released once
  // compressed) and `mode`, the UNIX file type and permission bits. A later
  // entry of the same name replaces the earlier one.
  void add(const std::string& name, Bytes contents,
           std::uint16_t mode = kDefaultMode);

  // What add_entries_of shows of each entry: its name, mode and contents;
  // the answer says whether the entry is kept.
  using EntryFilter = std::function<bool(
      const std::string& name, std::uint16_t mode, ByteView contents)>;

  // Adds the file entries of `archive` (one this writer made, or any ZIP
  // archive of Deflate or stored entries), each shown to `keep` first with
  // its contents unpacked and checked against its CRC-32. A Deflate entry
  // is taken over as it is, never compressed again. False, with *error
  // naming the entry, when the archive or an entry cannot be read; what was
  // added before stays. Never stops the process.
  bool add_entries_of(ByteView archive, const EntryFilter& keep,
                      std::string* error);

  // How many entries have been added.
  std::size_t size() const;

  // The archive of every entry in name order (so an unchanged tree gives the
  // same archive), each stamped with `modified` (seconds since the Unix epoch)
  // as UTC MS-DOS time. Leaves the writer empty. Fatal stop when the archive
  // is larger than a buffer can hold.
  Bytes finish(std::time_t modified);

  // The size in bytes of the archive finish would make now.
  std::uint64_t archive_size() const;

  // The same archive handed to `sink` piece by piece, never held whole, so
  // a caller that turns it into something else (the client's Base64 text)
  // needs no room for it. Leaves the writer empty.
  void finish(std::time_t modified, const ByteSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brax
