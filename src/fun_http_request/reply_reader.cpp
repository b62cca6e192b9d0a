#include "fun_http_request/reply_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fatal.h"
#include "common/text.h"
#include "fun_http_request/buffered_reader.h"

namespace brax {
namespace {

// The two headers that decide how the body is framed, as last received under
// any spelling of their names.
struct Framing {
  std::optional<std::string> content_length;
  std::optional<std::string> transfer_encoding;
};

// Who follows the body as it arrives, and the length it is heading for.
struct BodyWatch {
  TransferProgress* progress = nullptr;
  std::optional<std::uint64_t> total;
};

// Bytes read between progress reports.
constexpr std::size_t kProgressSlice = 64 * 1024;

[[noreturn]] void malformed_reply(std::string_view what) {
  fatal_stop(kUnexpectedFailure, what);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void read_text_line(BufferedReader& reader, std::string& line,
                    const ReplyLimits& limits) {
  reader.read_line(line, limits.max_line_bytes);
  if (!is_valid_utf8(line))
    malformed_reply("reply line is not valid UTF-8: " + to_utf8_lossy(line));
}

// The words of a line split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t at = 0;
  std::size_t word_start = std::string_view::npos;
  while (at < line.size()) {
    char32_t code_point = 0;
    std::size_t length = decode_utf8_at(line, at, &code_point);
    bool blank = is_unicode_white_space(code_point);
    if (blank && word_start != std::string_view::npos) {
      result.push_back(line.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!blank && word_start == std::string_view::npos) {
      word_start = at;
    }
    at += length;
  }
  if (word_start != std::string_view::npos)
    result.push_back(line.substr(word_start));
  return result;
}

// Counts one more line of the reply's head against the limit.
void count_head_line(std::size_t& lines, const ReplyLimits& limits) {
  if (lines == limits.max_header_lines)
    malformed_reply("the reply has more than " +
                    std::to_string(limits.max_header_lines) + " header lines");
  ++lines;
}

// Reads a header block into `reply` and `framing`. `lines` counts the header
// lines of the whole reply, interim replies included.
void read_headers(BufferedReader& reader, HttpResponse& reply, Framing& framing,
                  const ReplyLimits& limits, std::size_t& lines) {
  std::string line;
  for (;;) {
    read_text_line(reader, line, limits);
    if (trim_white_space(line).empty()) return;
    count_head_line(lines, limits);
    std::size_t separator = line.find(": ");
    if (separator == std::string::npos) continue;
    std::string name(trim_white_space(line.substr(0, separator)));
    std::string value(trim_white_space(line.substr(separator + 2)));
    if (equals_ignoring_case(name, "Content-Length")) {
      framing.content_length = value;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      framing.transfer_encoding = value;
    }
    reply.headers.insert_or_assign(std::move(name), std::move(value));
  }
}

// An optional "+" and decimal digits that fit in 64 bits; anything else makes
// the header unusable. Read wider than size_t so that on 32-bit builds a
// length beyond the address space is still a length past the limit.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

bool ends_with_chunked(std::string_view codings) {
  std::size_t comma = codings.rfind(',');
  if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
  return equals_ignoring_case(trim_white_space(codings), "chunked");
}

// chunk-size [ ";" extension ] CRLF, the size in hexadecimal. The extension
// carries nothing we use.
std::optional<std::size_t> parse_chunk_size(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : line) {
    std::size_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::size_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::size_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::size_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<std::size_t>::max() >> 4))
      return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

// BufferedReader::read_exact, in slices with a report after each when the
// body is watched. Sliced reads take the growth for more pieces to follow:
// growth capped at one slice would copy the body once per slice. A framed
// length has its room reserved before, so there it never grows at all.
bool read_watched(BufferedReader& reader, Bytes& body, std::size_t count,
                  BufferedReader::Growth growth, const BodyWatch& watch) {
  if (watch.progress == nullptr) return reader.read_exact(body, count, growth);
  const std::size_t target = body.size() + count;
  while (body.size() < target) {
    std::size_t slice = std::min(kProgressSlice, target - body.size());
    bool complete =
        reader.read_exact(body, slice, BufferedReader::Growth::kMoreFollow);
    watch.progress->advanced(body.size(), watch.total);
    if (!complete) return false;
  }
  return true;
}

bool is_line_end(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

[[noreturn]] void body_too_long(const ReplyLimits& limits) {
  malformed_reply("the reply body is longer than the limit of " +
                  std::to_string(limits.max_body_bytes) +
                  " bytes (BRAX_MAX_REPLY_BYTES)");
}

// Address space for a body of unknown length, up to `limit` bytes, taken
// once when the system grants it. Growing step by step would copy the body
// at each step, and the old and the new copy together come to twice the
// body near the limit; reserved room is touched only as bytes arrive, so a
// short body costs address space, not memory. Where the system refuses that
// much address space (a 32-bit process may) the body grows in steps instead.
void reserve_to_limit(BufferedReader& reader, Bytes& body, std::size_t limit) {
  reader.try_reserve(body, limit);
}

void read_chunked(BufferedReader& reader, Bytes& body,
                  const ReplyLimits& limits, const BodyWatch& watch) {
  // The length is unknown: room up to the limit (see reserve_to_limit).
  reserve_to_limit(reader, body, limits.max_body_bytes);
  std::string line;
  for (;;) {
    if (!reader.read_line(line, limits.max_line_bytes))
      malformed_reply("the chunked reply body ended early");
    std::optional<std::size_t> size = parse_chunk_size(line);
    if (!size)
      malformed_reply("malformed chunk size line: " + to_utf8_lossy(line));
    if (*size == 0) break;
    if (*size > limits.max_body_bytes - body.size()) body_too_long(limits);
    if (!read_watched(reader, body, *size, BufferedReader::Growth::kMoreFollow,
                      watch))
      malformed_reply("the chunked reply body ended early");
    if (!reader.read_line(line, limits.max_line_bytes) || !is_line_end(line))
      malformed_reply("chunk data not followed by a line end");
  }
  // Trailer fields, up to the blank line that closes the message.
  do {
    if (!reader.read_line(line, limits.max_line_bytes))
      malformed_reply("the chunked reply body ended early");
  } while (!is_line_end(line));
}

void read_body(BufferedReader& reader, const Framing& framing, Bytes& body,
               const ReplyLimits& limits, TransferProgress* progress) {
  BodyWatch watch{progress, std::nullopt};
  if (framing.transfer_encoding &&
      ends_with_chunked(*framing.transfer_encoding))
    return read_chunked(reader, body, limits, watch);
  std::optional<std::uint64_t> declared;
  if (framing.content_length)
    declared = parse_content_length(*framing.content_length);
  if (!declared) {
    // To the end of the stream, which must come within the limit: one byte
    // past it tells a body at the limit from a longer one.
    reserve_to_limit(reader, body, limits.max_body_bytes + 1);
    if (read_watched(reader, body, limits.max_body_bytes + 1,
                     BufferedReader::Growth::kToCount, watch))
      body_too_long(limits);
    return;
  }
  if (*declared > limits.max_body_bytes) body_too_long(limits);
  const std::size_t length = static_cast<std::size_t>(*declared);
  // Room for the whole announced length at once: growing step by step would
  // hold the old and the new copy together, up to twice the body. Pages are
  // touched only as bytes arrive, so a lying length costs address space
  // within the limit, not memory.
  reader.reserve(body, length);
  watch.total = length;
  if (!read_watched(reader, body, length, BufferedReader::Growth::kToCount,
                    watch))
    malformed_reply("the reply ended after " + std::to_string(body.size()) +
                    " of " + std::to_string(length) + " body bytes");
}

// An interim reply's status: three digits, the first "1". 101 (switching
// protocols) is left out: we never ask for an upgrade, so it is no prelude to
// a final reply.
bool is_interim(std::string_view status) {
  return status.size() == 3 && status[0] == '1' &&
         std::isdigit(static_cast<unsigned char>(status[1])) &&
         std::isdigit(static_cast<unsigned char>(status[2])) && status != "101";
}

}  // namespace

HttpResponse read_reply(ByteSource& source, const ReplyLimits& limits,
                        TransferProgress* progress) {
  BufferedReader reader(source);
  HttpResponse reply;
  Framing framing;
  std::string status_line;
  std::size_t header_lines = 0;
  for (std::size_t interim = 0;; ++interim) {
    read_text_line(reader, status_line, limits);
    std::vector<std::string_view> status_words = words(status_line);
    if (status_words.size() < 2) {
      reply.status_code = "500";
      return reply;
    }
    reply.status_code = std::string(status_words[1]);
    // A server or a proxy may send "100 Continue", "102 Processing" or "103
    // Early Hints" ahead of the answer; their headers describe no body.
    if (!is_interim(reply.status_code)) break;
    if (interim == limits.max_interim_replies)
      malformed_reply("the server sent more than " +
                      std::to_string(limits.max_interim_replies) +
                      " interim (1xx) replies");
    count_head_line(header_lines, limits);  // its status line
    HttpResponse dropped;
    Framing unused;
    read_headers(reader, dropped, unused, limits, header_lines);
  }
  read_headers(reader, reply, framing, limits, header_lines);
  read_body(reader, framing, reply.body, limits, progress);
  if (progress != nullptr) progress->finished();
  return reply;
}

}  // namespace brax
