// MS-DOS date and time, the only timestamp a plain ZIP header holds: two
// 16-bit fields with 2-second resolution and years 1980 to 2107.
#pragma once

#include <cstdint>
#include <ctime>

namespace brax::zip {

struct DosDateTime {
  std::uint16_t time = 0;  // hour * 2048 + minute * 32 + second / 2
  std::uint16_t date = 0;  // (year - 1980) * 512 + month * 32 + day
};

// The moment `seconds` (since the Unix epoch) in UTC, no time zone applied.
// Odd seconds round down. Years outside 1980..2107 give 1980-01-01 00:00:00.
DosDateTime to_dos_date_time(std::time_t seconds);

}  // namespace brax::zip
