#include "fun_zip/format/dos_time.h"

#include "fun_zip/format/zip_format.h"

namespace brax::zip {

DosDateTime to_dos_date_time(std::time_t seconds) {
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {0, kDosDateMin};
  const int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return {0, kDosDateMin};
  // tm_sec can be 60 on a leap second; 60 / 2 still fits the 5-bit field.
  return {
      static_cast<std::uint16_t>(utc.tm_hour * 2048 + utc.tm_min * 32 +
                                 utc.tm_sec / 2),
      static_cast<std::uint16_t>((year - 1980) * 512 + (utc.tm_mon + 1) * 32 +
                                 utc.tm_mday),
  };
}

}  // namespace brax::zip
