// The bound on request body bytes held at once across all connections
// (--max-body-memory). A body takes its share when its header block has been
// read, before any of it is kept: its declared length (or its route's limit
// when it declares none), so a body once admitted always has room to finish
// and a flood of large declared bodies is refused at once instead of
// growing. Small bodies (polls, status, probes) always pass. Internal to
// http/.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace brax::server {

// Bodies up to this size are admitted whatever the others hold: their total
// is bounded by the connection limit, and a poll never waits for an upload.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;

class BodyMemory {
 public:
  // One body's share, given back when it goes.
  class Grant {
   public:
    Grant(Grant&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)),
          bytes_(other.bytes_) {}
    Grant& operator=(Grant&& other) noexcept {
      if (this != &other) {
        give_back();
        memory_ = std::exchange(other.memory_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Grant() { give_back(); }

   private:
    friend class BodyMemory;
    Grant(BodyMemory* memory, std::uint64_t bytes)
        : memory_(memory), bytes_(bytes) {}
    void give_back() {
      if (memory_) memory_->held_ -= std::exchange(bytes_, 0);
      memory_ = nullptr;
    }
    BodyMemory* memory_;
    std::uint64_t bytes_;
  };

  explicit BodyMemory(std::uint64_t limit) : limit_(limit) {}

  // A share of `bytes` for one body: always for a small one, else only when
  // the bodies held stay within the limit with it. Nothing when refused.
  // The BodyMemory must outlive the grant.
  std::optional<Grant> take(std::uint64_t bytes) {
    std::uint64_t held = held_.load();
    do {
      if (bytes > kSmallBody && (bytes > limit_ || held > limit_ - bytes))
        return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return Grant(this, bytes);
  }

  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace brax::server
