/*
 * Collects entries in compressed form, keyed by name, and turns them into a ZIP archive on
 * request. Contents arrive either raw, to be packed at once, or from an existing archive, whose
 * entries are decoded and checked before the filter sees them. Both routes end in the same map, so
 * a repeated name replaces what was there. Both ways of finishing move the map out, so the size
 * must be asked for beforehand.
 */
#include "fun_zip/archive_writer.h"

#include <zlib.h>

#include <array>
#include <utility>

#include "fun_zip/codecs/decoder_for_method.h"
#include "fun_zip/codecs/deflate_packer.h"
#include "fun_zip/format/dos_time.h"
#include "fun_zip/format/zip_format.h"
#include "fun_zip/format/zip_reader.h"
#include "fun_zip/format/zip_writer.h"

namespace brax {

struct ArchiveWriter::State {
  DeflatePacker packer;
  PackedFiles files;
};

ArchiveWriter::ArchiveWriter() : state_(std::make_unique<State>()) {}

ArchiveWriter::~ArchiveWriter() = default;

void ArchiveWriter::add(const std::string& name, Bytes contents,
                        std::uint16_t mode) {
  state_->files.insert_or_assign(
      name, state_->packer.pack(std::move(contents), mode));
}

bool ArchiveWriter::add_entries_of(ByteView archive, const EntryFilter& keep,
                                   std::string* error) {
  const std::optional<std::vector<CentralEntry>> entries =
      read_central_directory(archive);
  if (!entries) {
    *error = "not a ZIP archive";
    return false;
  }
  for (const CentralEntry& entry : *entries) {
    // Directory entries and nameless ones are passed over without reaching the filter and without
    // an error.
    if (entry.name.empty() || entry.name.back() == '/') continue;
    const auto fail = [&](const std::string& why) {
      *error = entry.name + ": " + why;
      return false;
    };
    if (entry.overlaps_another)
      return fail("its data overlaps another entry's");
    std::string why;
    const std::optional<ByteView> data =
        locate_entry_data(archive, entry, &why);
    if (!data) return fail(why);
    const std::unique_ptr<EntryDecoder> decoder = make_entry_decoder(
        entry.method, entry.flags, *data, entry.uncompressed_size, &why);
    if (!decoder) return fail(why);
    Bytes contents;
    std::array<std::uint8_t, 64 * 1024> buffer;
    // Each pass yields up to 64 KiB. No value means a decoding error, while a count of zero means
    // the end of the entry.
    for (;;) {
      const std::optional<std::size_t> count = decoder->read(buffer, &why);
      if (!count) return fail(why);
      if (*count == 0) break;
      contents.insert(contents.end(), buffer.begin(), buffer.begin() + *count);
    }
    if (crc32_z(crc32_z(0, nullptr, 0), contents.data(), contents.size()) !=
        entry.crc32)
      return fail("CRC-32 mismatch");
    // The high byte of version_made_by names the host system; for UNIX, the upper 16 bits of the
    // attributes hold the mode. For example, 0x81A40000 gives 0x81A4, which is 0100644. A zero
    // mode counts as none recorded.
    const std::uint16_t mode =
        (entry.version_made_by >> 8) == zip::kHostUnix &&
                (entry.external_attributes >> 16) != 0
            ? static_cast<std::uint16_t>(entry.external_attributes >> 16)
            : kDefaultMode;
    if (!keep(entry.name, mode, contents)) continue;
    // The map holds Deflate data only, so an entry stored by another method is packed anew from
    // its decoded contents.
    if (entry.method != zip::kMethodDeflate) {
      add(entry.name, std::move(contents), mode);
      continue;
    }
    // The compressed bytes are copied, so the entry does not depend on the caller's archive
    // buffer. The size is the decoded length, not the one the directory claims.
    PackedFile packed;
    packed.deflated.assign(data->begin(), data->end());
    packed.crc32 = entry.crc32;
    packed.uncompressed_size = contents.size();
    packed.mode = mode;
    state_->files.insert_or_assign(entry.name, std::move(packed));
  }
  return true;
}

std::size_t ArchiveWriter::size() const { return state_->files.size(); }

Bytes ArchiveWriter::finish(std::time_t modified) {
  // The exchange puts an empty map in the writer's place, so it can be filled again for another
  // archive.
  return write_zip_archive(std::exchange(state_->files, {}),
                           zip::to_dos_date_time(modified));
}

std::uint64_t ArchiveWriter::archive_size() const {
  return zip_archive_size(state_->files);
}

void ArchiveWriter::finish(std::time_t modified, const ByteSink& sink) {
  write_zip_archive(std::exchange(state_->files, {}),
                    zip::to_dos_date_time(modified), sink);
}

}  // namespace brax
