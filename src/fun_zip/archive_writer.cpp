#include "fun_zip/archive_writer.h"

#include <utility>

#include "fun_zip/codecs/deflate_packer.h"
#include "fun_zip/format/dos_time.h"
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

std::size_t ArchiveWriter::size() const { return state_->files.size(); }

Bytes ArchiveWriter::finish(std::time_t modified) {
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
