// Reading one HTTP/1.1 reply (status line, header block, body) from a byte
// source. Kept apart from the connection so it can be fed from memory.
#pragma once

#include <cstddef>

#include "common/transfer_progress.h"
#include "fun_http_request/byte_source.h"
#include "fun_http_request/http_request.h"

namespace brax {

// Bounds on what one reply may make us hold, so a broken or hostile server
// ends in a read failure rather than in exhausted memory.
struct ReplyLimits {
  std::size_t max_line_bytes = 64 * 1024;  // any line, its line end counted
  std::size_t max_header_lines = 1000;     // interim replies' lines included
  std::size_t max_interim_replies = 8;
  std::size_t max_body_bytes = std::size_t{1} << 30;  // below SIZE_MAX
};

// Reads the reply through one 8 KiB buffer.
// - interim replies (status 100 and 102 to 199, each a status line and a
//   header block) before the final one are read and dropped; their lines
//   count against max_header_lines, and more than max_interim_replies of
//   them stop the process.
// - status_code: the second white-space-separated word of the status line;
//   a line with fewer than two words gives "500", no headers, no body, and
//   nothing more is read.
// - headers: "Name: value" lines split at the first ": ", both sides trimmed,
//   names kept as received, the last of equal names wins; lines without ": "
//   are skipped; a blank line or the end of the stream ends the block.
// - body: de-chunked when the last transfer coding is "chunked"; else exactly
//   Content-Length bytes when that is a valid number; else everything up to
//   the end of the stream. Framing names and codings compare case-blind.
// Stops the process with kUnexpectedFailure when a status or header line is
// not UTF-8, the stream ends inside a framed body, or the chunk framing is
// malformed, and when the reply passes one of `limits` (a longer line, more
// header lines, a longer body, however framed). The body grows as bytes
// arrive, never far ahead of them. `progress`, when not null, hears the
// body's length so far (of the Content-Length, when that frames the body)
// after every 64 KiB and at the body's end, then finished().
HttpResponse read_reply(ByteSource& source, const ReplyLimits& limits = {},
                        TransferProgress* progress = nullptr);

}  // namespace brax
