#include "server/jobs/encoded_log.h"

#include <utility>

#include "common/bytes.h"
#include "fun_base64/base64.h"

namespace brax::server {
namespace {

// A last piece shorter than this is copied into the next form's longer one;
// so a form holds few pieces (an 8 MiB log: under 200) while what a new
// form adds beside the text it shares is at most this much and the new text.
constexpr std::size_t kPieceText = 64 * 1024;

}  // namespace

std::string EncodedLog::text() const {
  std::string whole;
  for (const auto& piece : pieces) whole += *piece;
  return whole + tail;
}

std::shared_ptr<const EncodedLog> extend_log(
    const std::shared_ptr<const EncodedLog>& log, std::string_view more,
    std::int64_t last_chunk) {
  auto next = std::make_shared<EncodedLog>();
  std::string raw = log ? log->raw_tail : std::string();
  raw += more;
  const std::size_t whole = raw.size() / 3 * 3;
  if (log) next->pieces = log->pieces;
  if (whole > 0) {
    std::string text;
    const bool merge =
        !next->pieces.empty() && next->pieces.back()->size() < kPieceText;
    if (merge) text = *next->pieces.back();
    base64_encode_append(as_bytes(std::string_view(raw).substr(0, whole)),
                         text);
    if (merge) next->pieces.pop_back();
    next->pieces.push_back(
        std::make_shared<const std::string>(std::move(text)));
  }
  next->raw_tail = raw.substr(whole);
  next->tail = base64_encode(as_bytes(next->raw_tail));
  next->last_chunk = last_chunk;
  for (const auto& piece : next->pieces) next->text_size += piece->size();
  next->text_size += next->tail.size();
  return next;
}

std::shared_ptr<const EncodedLog> EncodedLogs::find(const std::string& id) {
  MutexLock lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  std::shared_ptr<const EncodedLog> log = found->second.latest.lock();
  if (!log) {
    entries_.erase(found);
    return nullptr;
  }
  found->second.used = ++uses_;
  return log;
}

void EncodedLogs::keep(const std::string& id,
                       std::shared_ptr<const EncodedLog> log) {
  MutexLock lock(mutex_);
  Entry& entry = entries_[id];
  const std::shared_ptr<const EncodedLog> current = entry.latest.lock();
  if (current && current->last_chunk > log->last_chunk) return;
  if (entry.held) held_bytes_ -= entry.held->text_size;
  held_bytes_ += log->text_size;
  entry.latest = log;
  entry.held = std::move(log);
  entry.used = ++uses_;
  while (held_bytes_ > held_limit_ && let_go_of_oldest()) {
  }
  // Entries whose forms nobody holds any more are dropped now and then, so
  // the map stays as large as the jobs polled of late.
  if (entries_.size() > 64 && uses_ % 64 == 0)
    std::erase_if(entries_, [](const auto& item) {
      return item.second.latest.expired();
    });
}

void EncodedLogs::forget(const std::string& id) {
  MutexLock lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  if (found->second.held) held_bytes_ -= found->second.held->text_size;
  entries_.erase(found);
}

bool EncodedLogs::let_go_of_oldest() {
  Entry* oldest = nullptr;
  for (auto& [id, entry] : entries_)
    if (entry.held && (!oldest || entry.used < oldest->used)) oldest = &entry;
  if (!oldest) return false;
  held_bytes_ -= oldest->held->text_size;
  oldest->held.reset();
  return true;
}

}  // namespace brax::server
