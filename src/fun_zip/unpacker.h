// The artifact unpacker: writes the files of a downloaded ZIP archive below a
// destination directory, never outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace brax {

// Unpacks `archive` below `destination` (the client passes "target"), entry by
// entry in central-directory order. Entries with unsafe names are skipped
// silently. Stops at the first failure and returns its description, e.g.
// "release/app: CRC-32 mismatch" or "not a ZIP archive"; nothing on success.
// Never stops the process.
std::optional<std::string> unpack_artifacts(
    ByteView archive, const std::filesystem::path& destination = "target");

}  // namespace brax
