/*
 * Feeds read_reply whole replies from memory and checks what it returns, or the message it stops
 * the process with. MemorySource stands in for the connection and sets how many bytes one read
 * yields, so the same reply arrives cut at different places. Accepted replies sit in one table run
 * by one loop, refused ones in tables whose entries run as death tests. The expected messages
 * quote limit values as text, so a changed default or small limit needs its message changed too.
 */
#include "fun_http_request/reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace brax {
namespace {

// Hands out a fixed reply at most `piece` bytes per read, then the clean end.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string data, std::size_t piece)
      : data_(std::move(data)), piece_(piece) {}

  // The smallest of the span's room, the piece and what is left decides the count, so at_ never
  // passes the end of data_ and the subtraction cannot wrap. With "HTTP" and pieces of 1 there are
  // four reads of one byte, then 0.
  std::size_t read(std::span<std::uint8_t> into) override {
    std::size_t count = std::min({into.size(), piece_, data_.size() - at_});
    std::memcpy(into.data(), data_.data() + at_, count);
    at_ += count;
    return count;
  }

  // What the reader never asked for. Once all is read, at_ equals the size, and substr gives an
  // empty string there rather than throwing.
  std::string unread() const { return data_.substr(at_); }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

using Headers = std::map<std::string, std::string>;

// Copies the headers into an ordered map, so the comparison does not depend on the order in which
// the reply keeps them.
Headers sorted(const HttpResponse& reply) {
  return Headers(reply.headers.begin(), reply.headers.end());
}

struct Case {
  const char* name;
  std::string reply;
  std::string status;
  Headers headers;
  std::string body;
  std::string unread;  // left in the source when it hands out single bytes
};

// Two chunks of 5 and 7 bytes make the 12 bytes "hello, world". The sizes carry extensions, one
// with a space before its semicolon, and a trailer line follows the last chunk, so the reader must
// drop all of these and still stop right after the closing blank line.
const std::string kChunked =
    "5;ext=1\r\nhello\r\n"
    "7 ; name=\"v\"\r\n, world\r\n"
    "0\r\nX-Trailer: t\r\n\r\n";

// A length of 3 before 0123456789 gives the body 012 and leaves 3456789 unread. A lone interim
// reply ends as "500", because the status line expected after it is empty. Literals are split
// after \x83 and \xA0 because a hex escape takes in the hex digits that follow, and the next
// characters, 2 and C, are such digits.
const Case kCases[] = {
    {"content length",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     "200",
     {{"Content-Length", "5"}},
     "hello",
     ""},
    {"not found",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
     "404",
     {{"Content-Length", "0"}},
     "",
     ""},
    {"other protocol word",
     "ICY 200 OK\r\nContent-Length: 0\r\n\r\n",
     "200",
     {{"Content-Length", "0"}},
     "",
     ""},
    {"status word alone",
     "HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
     "500",
     {},
     "",
     "Content-Length: 2\r\n\r\nhi"},
    {"empty status line",
     "\r\nContent-Length: 2\r\n\r\nhi",
     "500",
     {},
     "",
     "Content-Length: 2\r\n\r\nhi"},
    {"nothing at all", "", "500", {}, "", ""},
    {"unicode blanks split the status line",
     "HTTP/1.1\xE2\x80\x83"
     "201\xC2\xA0"
     "Created\r\nContent-Length: 0\r\n\r\n",
     "201",
     {{"Content-Length", "0"}},
     "",
     ""},
    {"plus sign",
     "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
     "200",
     {{"Content-Length", "+5"}},
     "hello",
     ""},
    {"bytes past the length stay unread",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n0123456789",
     "200",
     {{"Content-Length", "3"}},
     "012",
     "3456789"},
    {"length name in any case",
     "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef",
     "200",
     {{"content-length", "3"}},
     "abc",
     "def"},
    {"invalid lengths read to the end",
     "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcdefgh",
     "200",
     {{"Content-Length", "5x"}},
     "abcdefgh",
     ""},
    {"negative length reads to the end",
     "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc",
     "200",
     {{"Content-Length", "-5"}},
     "abc",
     ""},
    {"line without a space after the colon is ignored",
     "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nabc",
     "200",
     {},
     "abc",
     ""},
    {"no length reads to the end",
     "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it",
     "200",
     {{"Server", "x"}},
     "all of it",
     ""},
    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked +
         "after",
     "200",
     {{"Transfer-Encoding", "chunked"}},
     "hello, world",
     "after"},
    {"chunked beats length, names and coding in any case",
     "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\ntransfer-encoding: gzip, "
     "Chunked\r\n\r\n" +
         kChunked,
     "200",
     {{"CONTENT-LENGTH", "2"}, {"transfer-encoding", "gzip, Chunked"}},
     "hello, world",
     ""},
    {"chunk sizes in hex with bare line feeds",
     "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n"
     "A\n0123456789\n0\n\n",
     "200",
     {{"Transfer-Encoding", "chunked"}},
     "0123456789",
     ""},
    {"chunked is not the last coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nab",
     "200",
     {{"Transfer-Encoding", "chunked, gzip"}},
     "5\r\nab",
     ""},
    {"last header wins",
     "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
     "Content-Length: 0\r\n\r\n",
     "200",
     {{"Set-Cookie", "b=2"}, {"Content-Length", "0"}},
     "",
     ""},
    {"trimming and the first separator",
     "HTTP/1.1 200 OK\r\n  X-Name  :  some value  \r\nX-Pair: a: b\r\n"
     "X-Empty: \r\nContent-Length: 0\r\n\r\n",
     "200",
     {{"X-Name", "some value"},
      {"X-Pair", "a: b"},
      {"X-Empty", ""},
      {"Content-Length", "0"}},
     "",
     ""},
    {"blank-only line ends the block",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n \t \r\nX-Late: no\r\n",
     "200",
     {{"Content-Length", "1"}},
     "X",
     "-Late: no\r\n"},
    {"end of stream inside the header block",
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2",
     "200",
     {{"X-A", "1"}, {"X-B", "2"}},
     "",
     ""},
    {"body bytes need not be UTF-8",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\xFF\xFE\x80",
     "200",
     {{"Content-Length", "3"}},
     "\xFF\xFE\x80",
     ""},
    {"bare line feeds",
     "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
     "200",
     {{"Content-Length", "2"}},
     "ok",
     ""},
    {"interim replies and their headers are dropped",
     "HTTP/1.1 100 Continue\r\n\r\n"
     "HTTP/1.1 102 Processing\r\nContent-Length: 9\r\n\r\n"
     "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     "200",
     {{"Content-Length", "2"}},
     "ok",
     ""},
    {"an unasked protocol switch is final",
     "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 2\r\n\r\nok",
     "101",
     {{"Content-Length", "2"}},
     "ok",
     ""},
    {"interim reply then nothing",
     "HTTP/1.1 100 Continue\r\n\r\n",
     "500",
     {},
     "",
     ""},
};

TEST(ReadReply, ReadsStatusHeadersAndBody) {
  for (const Case& c : kCases) {
    // Single bytes split every line end and chunk size line between reads, 7 puts the cuts at
    // shifting places, and SIZE_MAX fills whatever span the reader offers.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(piece));
      MemorySource source(c.reply, piece);
      HttpResponse reply = read_reply(source);
      EXPECT_EQ(reply.status_code, c.status);
      EXPECT_EQ(sorted(reply), c.headers);
      EXPECT_EQ(as_text(reply.body), c.body);
      // Larger pieces may carry bytes past the body into the reader's own buffer, where unread()
      // would miss them; with single bytes the buffer cannot run ahead of what is parsed.
      if (piece == 1) {
        EXPECT_EQ(source.unread(), c.unread);
      }
    }
  }
}

// Bodies larger than the read buffer take the direct path into the body.
TEST(ReadReply, ReadsLargeBodiesWhole) {
  std::string body;
  // Running numbers make a lost, repeated or swapped stretch visible. The loop stops at the first
  // size of at least 300000, here 300002 bytes, after "51851,".
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  for (std::size_t piece : {std::size_t{5000}, std::size_t{16384}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    // The tail must not reach the body, so this pass also checks that reading stops at the
    // declared length. The pass below has no length, and a tail there would belong to the body.
    MemorySource sized(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body + "tail",
        piece);
    EXPECT_EQ(as_text(read_reply(sized).body), body);
    MemorySource unsized("HTTP/1.1 200 OK\r\n\r\n" + body, piece);
    EXPECT_EQ(as_text(read_reply(unsized).body), body);
  }
}

struct DeathCase {
  const char* name;
  std::string reply;
  // A regular expression, not plain text: parentheses that stand for themselves need escaping, as
  // in \(1xx\).
  const char* message;
};

// In "2\r\nabc" the chunk takes "ab", and the "c" stands where its line end is due. The cut
// chunked bodies share one message, whether data, the last chunk or the end of the trailer section
// is missing.
const DeathCase kDeathCases[] = {
    {"body shorter than its length",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
     "ended after 4 of 10"},
    {"status line not UTF-8", "HTTP/1.1 200 \xC3\x28\r\n\r\n",
     "not valid UTF-8"},
    {"header line not UTF-8", "HTTP/1.1 200 OK\r\nX-Bad: \xFF\r\n\r\n",
     "not valid UTF-8"},
    {"chunk size not hex",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
     "malformed chunk size"},
    {"chunk size overflows",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1FFFFFFFFFFFFFFFF\r\n",
     "malformed chunk size"},
    {"chunk data too long",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
     "chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     "not followed by a line end"},
    {"chunked body cut short",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     "chunked reply body ended early"},
    {"no last chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
     "chunked reply body ended early"},
    {"endless interim replies",
     [] {
       std::string replies;
       // One more than the default max_interim_replies of 8; nine status lines stay far below the
       // default of 1000 header lines, so the interim limit is the one that trips.
       for (int i = 0; i < 9; ++i) replies += "HTTP/1.1 100 Continue\r\n\r\n";
       return replies;
     }(),
     "more than 8 interim \\(1xx\\) replies"},
    {"trailer section not closed",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n",
     "chunked reply body ended early"},
};

TEST(ReadReplyDeathTest, MalformedRepliesStopTheProcess) {
  for (const DeathCase& c : kDeathCases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.reply, SIZE_MAX);
    // The statement runs in a child process, so its stop leaves this loop going. The pattern is
    // matched against what the child writes to standard error.
    EXPECT_DEATH(
        read_reply(source),
        std::string("Unexpected failure of an operation: .*") + c.message);
  }
}

// A length at a large limit, with a short body: room for the length is only
// address space, and the reader fails on the missing bytes.
TEST(ReadReplyDeathTest, HugeLengthFailsOnTheMissingBytes) {
  ReplyLimits limits;
  // 256 << 20 is 268435456. The declared length equals the limit and so passes the length check;
  // the failure then has to come from the body, with "ended after 5 of 268435456".
  limits.max_body_bytes = std::size_t{256} << 20;
  std::string length = std::to_string(limits.max_body_bytes);
  MemorySource source(
      "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\nhello",
      SIZE_MAX);
  EXPECT_DEATH(read_reply(source, limits), "ended after 5 of " + length);
}

// Small limits: 64-byte lines, 3 header lines, 10-byte bodies.
ReplyLimits small_limits() {
  ReplyLimits limits;
  limits.max_line_bytes = 64;
  limits.max_header_lines = 3;
  limits.max_body_bytes = 10;
  return limits;
}

// Each reply carries a body of exactly 10 bytes, framed by the end of the stream, a length or
// chunks of 6 and 4. The first also has 3 header lines; the final reply's status line and the
// blank lines do not count towards them.
TEST(ReadReply, RepliesAtTheLimitsAreRead) {
  // 5 bytes of name and separator, 57 of value and 2 of line end make 64, as the line end counts.
  const std::string line_of_64 = "X-L: " + std::string(57, 'a') + "\r\n";
  ASSERT_EQ(line_of_64.size(), 64u);
  const std::string kReplies[] = {
      "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n" + line_of_64 + "\r\n0123456789",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n",
      // Interim replies' lines count: two status lines and one header line.
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nA: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\n\r\n0123456789",
  };
  for (const std::string& raw : kReplies) {
    SCOPED_TRACE(raw);
    MemorySource source(raw, 7);
    EXPECT_EQ(as_text(read_reply(source, small_limits()).body), "0123456789");
  }
}

// A value of 58 makes a line of 5 + 58 + 2 = 65 bytes, and chunks of 6 and 5 make 11. The second
// chunk and the declared length of 11 have no data behind them, so the stop must come from the
// size alone. In the last entry two interim status lines and A make 3 lines, and B is the fourth.
TEST(ReadReplyDeathTest, RepliesPastTheLimitsStopTheProcess) {
  const DeathCase kCases[] = {
      {"header line too long",
       "HTTP/1.1 200 OK\r\nX-L: " + std::string(58, 'a') + "\r\n\r\n",
       "a reply line is longer than 64 bytes"},
      {"endless status line", "HTTP/1.1 200 " + std::string(100000, 'a'),
       "a reply line is longer than 64 bytes"},
      {"endless chunk size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
           std::string(100, 'x'),
       "a reply line is longer than 64 bytes"},
      {"too many header lines",
       "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
       "more than 3 header lines"},
      {"declared length past the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n",
       "body is longer than the limit of 10 bytes"},
      {"chunks past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\n012345\r\n5\r\n",
       "body is longer than the limit of 10 bytes"},
      {"unframed body past the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789a",
       "body is longer than the limit of 10 bytes"},
      {"interim replies' lines past the head's limit",
       "HTTP/1.1 100 Continue\r\nA: 1\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nB: 2\r\n\r\n",
       "more than 3 header lines"},
  };
  for (const DeathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.reply, 7);
    EXPECT_DEATH(
        read_reply(source, small_limits()),
        std::string("Unexpected failure of an operation: .*") + c.message);
  }
}

}  // namespace
}  // namespace brax
