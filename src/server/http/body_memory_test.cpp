// The bound on bodies held at once: large bodies are admitted while they
// fit beside the others, small ones always, and shares come back when their
// bodies go.
#include "server/http/body_memory.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

TEST(BodyMemoryTest, LargeBodiesWaitForRoomAndSmallOnesPass) {
  BodyMemory memory(1000 * 1024);
  std::optional<BodyMemory::Grant> first = memory.take(600 * 1024);
  ASSERT_TRUE(first);
  EXPECT_FALSE(memory.take(500 * 1024));   // would pass the bound
  EXPECT_FALSE(memory.take(2000 * 1024));  // never fits
  std::optional<BodyMemory::Grant> second = memory.take(400 * 1024);
  ASSERT_TRUE(second);                   // exactly at the bound
  EXPECT_TRUE(memory.take(kSmallBody));  // past it, a small body still passes
  EXPECT_FALSE(memory.take(kSmallBody + 1));
  first.reset();
  EXPECT_TRUE(memory.take(600 * 1024));
  // A grant moved keeps one share, given back once.
  BodyMemory::Grant moved = std::move(*second);
  second.reset();
  EXPECT_FALSE(memory.take(700 * 1024));
}

}  // namespace
}  // namespace brax::server
