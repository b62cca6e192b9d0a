// Reading one HTTP/1.1 reply (status line, header block, body) from a byte
// source. Kept apart from the connection so it can be fed from memory.
#pragma once

#include "fun_http_request/byte_source.h"
#include "fun_http_request/http_request.h"

namespace brax {

// Reads the reply through one 8 KiB buffer.
// - status_code: the second white-space-separated word of the status line;
//   a line with fewer than two words gives "500", no headers, no body, and
//   nothing more is read.
// - headers: "Name: value" lines split at the first ": ", both sides trimmed,
//   names kept as received, the last of equal names wins; lines without ": "
//   are skipped; a blank line or the end of the stream ends the block.
// - body: de-chunked when the last transfer coding is "chunked"; else exactly
//   Content-Length bytes when that is a valid number; else everything up to
//   the end of the stream. Framing names and codings compare case-blind.
// Stops the process with UNEXPECTED_FAILURE when a status or header line is
// not UTF-8, the stream ends inside a framed body, or the chunk framing is
// malformed. The body grows as bytes arrive, never far ahead of them.
HttpResponse read_reply(ByteSource& source);

}  // namespace brax
