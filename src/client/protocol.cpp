#include "client/protocol.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "client/fields.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/huge_pages.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "common/transfer_progress.h"
#include "fun_base64/base64.h"
#include "fun_http_request/http_request.h"

namespace brax {
namespace {

const HeaderMap& json_headers() {
  static const HeaderMap headers = {{"Content-Type", "application/json"}};
  return headers;
}

void append_json_string_contents(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += c;
        }
    }
  }
}

void append_quoted_for_debug(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The reply body as text to read fields from: the body itself when it is
// UTF-8, else its lossy form, kept in `lossy` (the body is then freed). A
// copy of a body near the reply limit would double what the run holds.
std::string_view reply_text(HttpResponse& reply, std::string& lossy) {
  std::string_view text = as_text(reply.body);
  if (is_valid_utf8(text)) return text;
  lossy = to_utf8_lossy(text);
  reply.body = Bytes();
  return lossy;
}

void write_debug_block(const HttpResponse& reply) {
  console_write("--- DEBUG INFO ---\n");
  console_write("Status Code: " + terminal_safe(reply.status_code) + "\n");
  console_write("Headers: " + terminal_safe(format_header_map(reply.headers)) +
                "\n");
  console_write("Body: ");
  const std::string_view body = as_text(reply.body);
  if (is_valid_utf8(body)) {
    console_write_from_server(body);
  } else {
    console_write_from_server(to_utf8_lossy(body));
  }
  console_write("\n");
  console_write("------------------\n");
}

}  // namespace

void pause_for(std::chrono::milliseconds duration) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec remaining{
      static_cast<std::time_t>(seconds.count()),
      static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::string submission_body(std::string_view project_name, ByteView archive) {
  return submission_body(project_name, archive.size(),
                         [archive](const ByteSink& sink) { sink(archive); });
}

std::string submission_body(std::string_view project_name,
                            std::uint64_t archive_size,
                            const ArchiveSource& write_archive) {
  std::string body = "{\"name\":\"";
  append_json_string_contents(project_name, body);
  body += "\", \"zip\":\"";
  constexpr std::string_view kClosing = "\"}";
  // Room for the closing is reserved with the text, so it never regrows.
  Base64Appender text(body, archive_size, kClosing.size());
  prefer_huge_pages(body.data(), body.capacity());
  write_archive([&text](ByteView piece) { text.append(piece); });
  text.finish();
  body += kClosing;
  return body;
}

std::string job_id_body(std::string_view job_id) {
  std::string body = "{ \"id\":\"";
  append_json_string_contents(job_id, body);
  body += "\" }";
  return body;
}

std::string format_header_map(
    const std::unordered_map<std::string, std::string>& headers) {
  std::string printed = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) printed += ", ";
    first = false;
    append_quoted_for_debug(name, printed);
    printed += ": ";
    append_quoted_for_debug(value, printed);
  }
  printed += "}";
  return printed;
}

std::string_view unprinted_log(std::string_view log, std::size_t printed) {
  if (log.size() <= printed) return {};
  // A log that did not simply extend the previous one may put the old length
  // inside a character; never print half a character.
  while (printed < log.size() && is_utf8_continuation(log[printed])) ++printed;
  return log.substr(printed);
}

std::string submit_job(std::string submission, const Exchange& exchange) {
  std::unique_ptr<TransferProgress> upload = progress_on_terminal("Uploading");
  HttpResponse reply =
      exchange("/compile", json_headers(), std::move(submission),
               {.request = upload.get()});
  if (reply.status_code != "200") write_debug_block(reply);
  std::string lossy;
  const FieldViews fields = parse_field_views(reply_text(reply, lossy));
  const std::optional<std::string_view> id = fields.get("id");
  if (!id) fatal_stop("Server did not return a Job ID");
  std::string job_id(*id);
  console_write(std::string(kGreen) + "Job submitted! ID: " +
                terminal_safe(job_id) + std::string(kReset) + "\n");
  return job_id;
}

namespace {

// One status poll's fields. The log is decoded from a view into the reply
// body, so the body (Base64, 4/3 of the log), the previous log and the new
// one are never all held at once: peak memory stays within three times the
// log's size.
struct StatusReply {
  std::optional<std::string> status;
  std::optional<std::string> log;
};

StatusReply poll_status(std::string_view job_id, const Exchange& exchange,
                        std::string& latest_log) {
  HttpResponse reply =
      exchange("/status", json_headers(), job_id_body(job_id), {});
  std::string lossy;
  FieldViews fields = parse_field_views(reply_text(reply, lossy));
  StatusReply result;
  if (std::optional<std::string_view> status = fields.get("status"))
    result.status = std::string(*status);
  if (std::optional<std::string_view> encoded = fields.get("log")) {
    // Replaced by this one: free it first (assigning an empty string would
    // keep its buffer).
    std::string().swap(latest_log);
    Bytes decoded = base64_decode(*encoded);
    fields = FieldViews();
    reply.body = Bytes();
    std::string().swap(lossy);
    result.log = to_utf8_lossy(as_text(decoded));
  }
  return result;
}

}  // namespace

JobOutcome wait_for_job(std::string_view job_id, const Exchange& exchange,
                        const Pause& pause) {
  std::size_t printed = 0;
  std::string latest_log;
  for (;;) {
    pause(kPollInterval);
    StatusReply reply = poll_status(job_id, exchange, latest_log);
    if (reply.log) {
      const std::string& log = *reply.log;
      if (log.size() > printed) {
        console_write(std::string(kBlue));
        console_write_from_server(unprinted_log(log, printed));
        console_write(kReset);
        console_flush();
        printed = log.size();
      }
      latest_log = std::move(*reply.log);
    }
    const std::optional<std::string>& status = reply.status;
    if (status && *status == "finished") {
      console_write(std::string(kGreen) + "\n[OK] Compilation successful!" +
                    std::string(kReset));
      return JobOutcome::kFinished;
    }
    if (status && *status == "error") {
      console_write(std::string(kRed) + "\n[ERROR] Compilation failed!" +
                    std::string(kReset));
      console_write(std::string(kRed) + "Error Detail: ");
      console_write_from_server(latest_log);
      console_write(std::string(kReset) + "\n");
      return JobOutcome::kFailed;
    }
  }
}

std::optional<Bytes> download_artifacts(std::string_view job_id,
                                        const Exchange& exchange) {
  std::unique_ptr<TransferProgress> download =
      progress_on_terminal("Downloading");
  HttpResponse reply = exchange("/download", json_headers(),
                                job_id_body(job_id), {.reply = download.get()});
  // The "zip" field is read as a view into the reply body and decoded within
  // the body itself: copies of the text (lossy, then out of the fields) and a
  // buffer for the archive would each touch that much fresh memory. Only a
  // body that is not UTF-8 is copied, as the lossy text the field is then
  // read from, and a field joined from several quoted runs is held apart.
  std::string lossy;
  FieldViews fields = parse_field_views(reply_text(reply, lossy));
  std::optional<std::string_view> zip = fields.get("zip");
  if (!zip) {
    console_write("Error: No zip found in download response.\n");
    return std::nullopt;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(zip->data());
  const auto body = reinterpret_cast<std::uintptr_t>(reply.body.data());
  if (at >= body && at - body < reply.body.size())
    return base64_decode_in_place(std::move(reply.body), *zip);
  return base64_decode(*zip);
}

}  // namespace brax
