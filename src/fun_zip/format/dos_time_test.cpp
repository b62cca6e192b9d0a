/*
 * Checks the conversion to DOS date and time against a table of moments: ordinary ones, a leap
 * day, both ends of the range and moments just outside it.
 */
#include "fun_zip/format/dos_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace brax::zip {
namespace {

TEST(DosTime, ConvertsUtcAndClampsToTheYearsItCanHold) {
  struct Case {
    const char* moment;
    std::int64_t seconds;
    std::uint16_t time;
    std::uint16_t date;
  };
  // The first moment in range packs to 0 * 512 + 1 * 32 + 1 = 0x0021, the same date that
  // out-of-range moments fall back to.
  const Case kCases[] = {
      // Odd seconds round down to the 2-second step.
      {"2024-01-01 12:00:07", 1704110407, 12 * 2048 + 0 * 32 + 3,
       44 * 512 + 1 * 32 + 1},
      {"2000-02-29 23:59:58", 951868798, 23 * 2048 + 59 * 32 + 29,
       20 * 512 + 2 * 32 + 29},
      {"1980-01-01 00:00:00", 315532800, 0, 0x0021},
      {"2107-12-31 23:59:59", 4354819199, 23 * 2048 + 59 * 32 + 29,
       127 * 512 + 12 * 32 + 31},
      {"1979-12-31 23:59:59", 315532799, 0, 0x0021},
      {"2108-01-01 00:00:00", 4354819200, 0, 0x0021},
      {"1970-01-01 00:00:00", 0, 0, 0x0021},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.moment);
    // A 32-bit time_t cannot hold the rows for 2107 and 2108.
    if (c.seconds > std::numeric_limits<std::time_t>::max()) continue;
    const DosDateTime got =
        to_dos_date_time(static_cast<std::time_t>(c.seconds));
    EXPECT_EQ(got.time, c.time);
    EXPECT_EQ(got.date, c.date);
  }
}

}  // namespace
}  // namespace brax::zip
