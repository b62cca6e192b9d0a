// The artifact archive of a finished build: the executables and libraries
// cargo said this build produced, zipped with their UNIX modes so they
// arrive executable. The server packs it itself, after the build has ended,
// from a tree the build wrote: every file is reached beneath a descriptor the
// server opened, with no link followed (see beneath.h), and only regular
// files are read, up to a limit on their apparent sizes.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

// True for a build product worth handing back: a library by its extension
// (.so, .a, .rlib, .dylib, .dll) or a file with an execute bit.
bool is_artifact(const std::string& file_name, unsigned mode);

// True for a name that may go into the archive and on to a client's disk:
// well-formed UTF-8 without control characters (C0, DEL, C1).
bool is_printable_name(std::string_view name);

// Separates cargo's JSON messages (--message-format=json-render-diagnostics)
// from the rest of a build's output, and keeps the file names of its
// compiler-artifact messages. Fed the output in chunks as they come; whole
// lines that are a JSON object with a "reason" are taken out, everything
// else is handed on.
class ArtifactMessages {
 public:
  // The part of `chunk` (with what earlier chunks left unfinished) that is
  // not a cargo message; a partial last line waits for the next chunk
  // unless it is longer than a message could be.
  std::string filter(std::string_view chunk);
  // Whatever is left over at the end of the output.
  std::string finish();

  // Whether cargo sent any artifact message; a build command that is not
  // cargo's sends none.
  bool any() const { return any_; }
  // Every file name of every artifact message, as cargo gave it.
  const std::set<std::string>& files() const { return files_; }

 private:
  bool take_message(std::string_view line);

  std::string pending_;
  std::set<std::string> files_;
  bool any_ = false;
};

// How packing went.
struct ArtifactPack {
  enum Outcome { kPacked, kNone, kTooLarge, kFailed } outcome;
  std::string message;             // for kNone, kTooLarge and kFailed
  std::vector<std::string> notes;  // lines for the job's log
};

// Packs the artifacts directly in `relative` (e.g. "release" or
// "<triple>/release") beneath the open directory `root_fd` into a ZIP
// archive written to `archive` (a path only the server writes; replaced
// whole), each entry named "<profile>/<file>" with its permission bits.
// Which files are this build's: those cargo named, as paths below
// `seen_as` (where the build saw the directory `relative`); or, for a build
// command that names none, those modified at `changed_since` or later.
struct ArtifactChoice {
  const std::set<std::string>* named = nullptr;
  std::string seen_as;
  timespec changed_since = {0, 0};
};

// Packs this build's artifacts (regular files for which is_artifact holds)
// directly in `relative` (e.g. "target/release") beneath the open directory
// `root_fd` into a ZIP archive written to `archive` (a path only the server
// writes; replaced whole), each entry named "<profile>/<file>" with its
// permission bits. Names that are not printable are left out with a note.
// kTooLarge when the files' apparent sizes add up to more than `max_bytes`;
// kNone when nothing is there to pack.
ArtifactPack pack_artifacts(int root_fd, const std::string& relative,
                            const std::string& profile,
                            const ArtifactChoice& choice,
                            std::uint64_t max_bytes,
                            const std::filesystem::path& archive);

}  // namespace brax::server
