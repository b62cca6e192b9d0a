/*
 * Appends metrics to text_ in the Prometheus text format. Both sample overloads turn their value
 * into text and pass it to write_sample, and histogram is built from sample calls. Output keeps
 * call order, so begin has to precede its metric's samples, and one metric's samples have to stay
 * together.
 */
#include "server/ops/exposition.h"

#include <charconv>
#include <cmath>

namespace brax::server {
namespace {

// Label values escape backslash, double quote and line feed; HELP text
// escapes backslash and line feed.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

// Without a precision, to_chars gives the shortest text that reads back as the same double, at
// most 24 characters, so the buffer suffices. It adds no terminator, hence the length taken from
// end.ptr. NaN and the infinities are handled first because to_chars spells them differently.
std::string metric_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

void MetricsText::begin(std::string_view name, std::string_view type,
                        std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += escaped(help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::sample(std::string_view name, const Labels& labels,
                         double value) {
  write_sample(name, labels, metric_number(value));
}

// Integers keep their own path because a double would round counts above 2^53, such as
// 9007199254740993.
void MetricsText::sample(std::string_view name, const Labels& labels,
                         std::uint64_t value) {
  write_sample(name, labels, std::to_string(value));
}

// cumulative needs an entry for each bound, each already including the smaller buckets. Bounds
// {0.5, 2} with cumulative {3, 5} and count 6 give le="0.5" 3, le="2" 5 and le="+Inf" 6. Bounds
// should be finite, since the +Inf bucket is added here.
void MetricsText::histogram(std::string_view name, const Labels& labels,
                            const std::vector<double>& bounds,
                            const std::vector<std::uint64_t>& cumulative,
                            double sum, std::uint64_t count) {
  const std::string base(name);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    Labels with_bound = labels;
    with_bound.emplace_back("le", metric_number(bounds[i]));
    sample(base + "_bucket", with_bound, cumulative[i]);
  }
  Labels infinite = labels;
  infinite.emplace_back("le", "+Inf");
  sample(base + "_bucket", infinite, count);
  sample(base + "_sum", labels, sum);
  sample(base + "_count", labels, count);
}

// Only label values are escaped; metric and label names go out as given, so callers must pass
// valid ones.
void MetricsText::write_sample(std::string_view name, const Labels& labels,
                               std::string_view value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      text_ += escaped(labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

}  // namespace brax::server
