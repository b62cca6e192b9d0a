// Prometheus's text exposition format (version 0.0.4): metric families with
// their HELP and TYPE lines, samples with escaped label values, and the
// numbers written so a scraper reads back exactly what was counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brax::server {

// The media type a scrape is answered with.
inline constexpr const char* kMetricsContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

// Builds one scrape's text. Families are written in the order they are
// begun; each family's samples must follow its begin().
class MetricsText {
 public:
  // Starts a family: `type` is counter, gauge, histogram or untyped.
  void begin(std::string_view name, std::string_view type,
             std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  // One histogram's _bucket, _sum and _count samples: `cumulative[i]` is the
  // count of observations at most `bounds[i]`, and `count` is the +Inf
  // bucket.
  void histogram(std::string_view name, const Labels& labels,
                 const std::vector<double>& bounds,
                 const std::vector<std::uint64_t>& cumulative, double sum,
                 std::uint64_t count);

  const std::string& text() const { return text_; }

 private:
  void write_sample(std::string_view name, const Labels& labels,
                    std::string_view value);
  std::string text_;
};

// `value` as the format writes it: the shortest text that reads back
// exactly, +Inf, -Inf or NaN.
std::string metric_number(double value);

}  // namespace brax::server
