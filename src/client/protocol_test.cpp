/*
 * Drives the job protocol in memory, with no network and no real waiting. The body builders,
 * header formatting and log trimming are checked against tables of exact text, while submission,
 * polling and download talk to a scripted server. That server hands out its replies in order and
 * records posts and pauses in one shared list, so a test can compare both what the client did and
 * in which sequence. Printed text is checked by capturing stdout, and the console is flushed
 * before the capture is read so that text it still holds is counted.
 */
#include "client/protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "client/fields.h"
#include "common/console.h"
#include "fun_base64/base64.h"

namespace brax {
namespace {

TEST(SubmissionBody, IsTheExactTemplateWithTheNameEscaped) {
  struct Case {
    std::string_view name;
    std::string_view archive;
    std::string_view body;
  };
  const Case kCases[] = {
      {"demo", "ABC", R"({"name":"demo", "zip":"QUJD"})"},
      {"", "", R"({"name":"", "zip":""})"},
      {"a\"b\\c", "A", R"({"name":"a\"b\\c", "zip":"QQ=="})"},
      {"tab\there\n\x01", "", R"({"name":"tab\there\n\u0001", "zip":""})"},
      {"gr\xC3\xB6\xC3\x9F"
       "e",
       "",
       "{\"name\":\"gr\xC3\xB6\xC3\x9F"
       "e\", \"zip\":\"\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body = submission_body(c.name, as_bytes(c.archive));
    EXPECT_EQ(body, c.body);
  }
}

TEST(SubmissionBody, AnArchiveInPiecesGivesTheSameBody) {
  const std::string archive = "PK\x03\x04 and the rest of an archive";
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // piece lengths; the rest is one piece
  };
  // Base64 works on groups of three bytes. Cuts of 1, 4 and 2 end at offsets 1, 5 and 7, all
  // inside a group, so leftover bytes have to be carried from one piece to the next. Empty pieces
  // must add nothing and must not end the text early.
  const Case kCases[] = {
      {"whole", {}},
      {"split inside groups", {1, 4, 2}},
      {"empty pieces", {0, 5, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The size passed is that of the whole archive, so the pieces handed to the sink have to add
    // up to it.
    const std::string body =
        submission_body("demo", archive.size(), [&](const ByteSink& sink) {
          ByteView rest = as_bytes(archive);
          for (std::size_t cut : c.cuts) {
            sink(rest.first(cut));
            rest = rest.subspan(cut);
          }
          // Whatever the cuts left over goes out last; with no cuts this is the whole archive in
          // one piece.
          sink(rest);
        });
    EXPECT_EQ(body, submission_body("demo", as_bytes(archive)));
  }
}

TEST(SubmissionBody, EscapedNameKeepsTheBodyOneObjectWithTwoMembers) {
  // Unescaped, the quotes in this name would end the name string and begin a "zip" member of their
  // own.
  std::string body = submission_body("x\",\"zip\":\"evil", as_bytes("A"));
  // A JSON reader sees exactly two members; the field scanner stops at the
  // escaped quote, which is harmless for a body it never reads.
  EXPECT_EQ(body, R"({"name":"x\",\"zip\":\"evil", "zip":"QQ=="})");
}

TEST(JobIdBody, EscapesTheIdAsAJsonString) {
  struct Case {
    std::string id;
    std::string body;
  };
  // Ids share the JSON escaping of project names, but this template has spaces inside its braces.
  // A lone trailing backslash is the telling case: left as it is, it would escape the closing
  // quote.
  const Case kCases[] = {
      {"42", R"({ "id":"42" })"},
      {"job-\xC3\xA9_7", "{ \"id\":\"job-\xC3\xA9_7\" }"},
      {R"(x\)", R"({ "id":"x\\" })"},
      {R"(a"b)", R"({ "id":"a\"b" })"},
      {"t\tn\n\x01", R"({ "id":"t\tn\n\u0001" })"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(job_id_body(c.id), c.body);
  }
}

TEST(FormatHeaderMap, QuotesAndEscapesEveryEntry) {
  EXPECT_EQ(format_header_map({}), "{}");
  EXPECT_EQ(format_header_map({{"Content-Length", "5"}}),
            R"({"Content-Length": "5"})");
  EXPECT_EQ(format_header_map({{"X-Q", "say \"hi\" \\ \x1b\r\n"}}),
            R"({"X-Q": "say \"hi\" \\ \u{1b}\r\n"})");
  // The map is unordered, so either order of the two entries is correct.
  std::string two = format_header_map({{"A", "1"}, {"B", "2"}});
  EXPECT_TRUE(two == R"({"A": "1", "B": "2"})" ||
              two == R"({"B": "2", "A": "1"})")
      << two;
}

TEST(UnprintedLog, GivesOnlyTheGrowthAndNeverHalfACharacter) {
  struct Case {
    std::string_view log;
    std::size_t printed;
    std::string_view rest;
  };
  // Only lengths count, not content: "xyzuvwq" after 6 printed bytes gives "q" whatever the
  // earlier log said. A log shorter than the printed length, as "xy" against 6, gives an empty
  // view.
  const Case kCases[] = {
      {"abc", 0, "abc"},
      {"abcdef", 3, "def"},
      {"abcdef", 6, ""},
      {"xy", 6, ""},
      {"xyzuvwq", 6, "q"},
      // The old length falls inside "ö" (two bytes at offsets 1 and 2).
      {"x\xC3\xB6z", 2, "z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.log) + " @" + std::to_string(c.printed));
    EXPECT_EQ(unprinted_log(c.log, c.printed), c.rest);
  }
}

// A build server in memory: answers each POST with the next scripted reply
// and keeps a record of the posts and the pauses in the order they came.
class ScriptedServer {
 public:
  // One status code serves all replies of a server; the bodies are used up from the front.
  explicit ScriptedServer(std::vector<std::string> reply_bodies,
                          std::string status_code = "200")
      : replies_(reply_bodies.begin(), reply_bodies.end()),
        status_code_(std::move(status_code)) {}

  // The returned function captures this object by pointer, so the server must outlive it. The same
  // holds for pause().
  Exchange exchange() {
    return [this](std::string_view path, const HeaderMap& headers,
                  std::string body, BodyProgress) {
      events_.push_back("POST " + std::string(path) + " " + body);
      EXPECT_EQ(headers.at("Content-Type"), "application/json");
      HttpResponse reply;
      reply.status_code = status_code_;
      // A fixed single header keeps the DEBUG block predictable, since a map of one entry has one
      // possible order. Its value does not follow the body's length.
      reply.headers = {{"Content-Length", "2"}};
      // A post beyond the script fails the test, yet the callback still has to return a reply, so
      // it gives an empty object.
      if (replies_.empty()) {
        ADD_FAILURE() << "no reply left for " << path;
        reply.body = Bytes{'{', '}'};
      } else {
        // This refers into the queue, so the bytes are copied out before pop_front destroys the
        // string.
        const std::string& text = replies_.front();
        reply.body = Bytes(text.begin(), text.end());
        replies_.pop_front();
      }
      return reply;
    };
  }

  Pause pause() {
    return [this](std::chrono::milliseconds duration) {
      // Returns at once, so the tests take no real time; the requested duration is kept as text
      // for comparison.
      events_.push_back("pause " + std::to_string(duration.count()) + " ms");
    };
  }

  const std::vector<std::string>& events() const { return events_; }

 private:
  std::deque<std::string> replies_;
  std::string status_code_;
  std::vector<std::string> events_;
};

// The log is Base64 encoded because poll_status decodes it. The status goes in unescaped, so it
// must hold no quotes or backslashes.
std::string status_reply(std::string_view status, std::string_view log) {
  return R"({"status":")" + std::string(status) + R"(", "log":")" +
         base64_encode(as_bytes(log)) + R"("})";
}

// Matches what wait_for_job writes for one stretch of log growth: colour, text, reset.
std::string in_blue(std::string_view text) {
  return std::string(kBlue) + std::string(text) + std::string(kReset);
}

// Every poll, the first one included, comes after a pause of two seconds;
// the log is printed as it grows and the run ends with the build's outcome.
TEST(WaitForJob, PausesTwoSecondsBeforeEveryPollAndPrintsTheLogAsItGrows) {
  struct Case {
    const char* label;
    std::vector<std::string> replies;
    JobOutcome outcome;
    std::string output;
  };
  const std::string poll = R"(POST /status { "id":"7" })";
  // In the first case the log lengths are 1, 1 and 3: the first poll prints "a", the second prints
  // nothing, not even colour codes, and the third prints "bc". In the second case the log appears
  // twice, once as growth and once as the error detail. Each script must end in "finished" or
  // "error", the statuses that end the polling loop.
  const Case kCases[] = {
      {"finished on the third poll",
       {status_reply("running", "a"), status_reply("running", "a"),
        status_reply("finished", "abc")},
       JobOutcome::kFinished,
       in_blue("a") + in_blue("bc") + std::string(kGreen) +
           "\n[OK] Compilation successful!" + std::string(kReset)},
      {"failed at once",
       {status_reply("error", "boom\n")},
       JobOutcome::kFailed,
       in_blue("boom\n") + std::string(kRed) + "\n[ERROR] Compilation failed!" +
           std::string(kReset) + std::string(kRed) + "Error Detail: boom\n" +
           std::string(kReset) + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server(c.replies);
    ::testing::internal::CaptureStdout();
    const JobOutcome outcome =
        wait_for_job("7", server.exchange(), server.pause());
    console_flush();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(output, c.output);
    // One pause and one post per scripted reply, in that order; this also shows that nothing is
    // asked after the final status.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      expected.push_back("pause 2000 ms");
      expected.push_back(poll);
    }
    EXPECT_EQ(server.events(), expected);
  }
}

TEST(SubmitJob, PostsTheSubmissionAndPrintsTheJobId) {
  struct Case {
    const char* label;
    std::string status_code;
    std::string output;
  };
  const std::string reply = R"({"id":"job-1"})";
  const std::string job_line = std::string(kGreen) +
                               "Job submitted! ID: job-1" +
                               std::string(kReset) + "\n";
  // A status other than "200" adds the DEBUG block but does not stop the submission: the id is
  // still read and returned.
  const Case kCases[] = {
      {"accepted", "200", job_line},
      {"another status shows the reply first", "202",
       "--- DEBUG INFO ---\nStatus Code: 202\n"
       "Headers: {\"Content-Length\": \"2\"}\nBody: " +
           reply + "\n------------------\n" + job_line},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server({reply}, c.status_code);
    ::testing::internal::CaptureStdout();
    const std::string id = submit_job("{}", server.exchange());
    console_flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(id, "job-1");
    // Exactly one post is made, and the submission reaches the server unaltered.
    EXPECT_EQ(server.events(), std::vector<std::string>{"POST /compile {}"});
  }
}

TEST(DownloadArtifacts, DecodesTheZipFieldOrSaysThereIsNone) {
  struct Case {
    std::string reply;
    std::optional<Bytes> zip;
    std::string output;
  };
  // The first reply is decoded inside its own body. In the next two the field's text lies outside
  // the body, so the result comes from a separate buffer; all three must give the same four bytes.
  // A missing field prints a message and yields nothing, which differs from an empty archive.
  const Case kCases[] = {
      {R"({"zip":"UEsFBg=="})", Bytes{'P', 'K', 5, 6}, ""},
      // Read from the lossy text of a body that is not UTF-8, and from a
      // value joined from two quoted runs.
      {"{\"zip\":\"UEsFBg==\", \"note\":\"\xFF\"}", Bytes{'P', 'K', 5, 6}, ""},
      {R"({"zip":"UEsF""Bg=="})", Bytes{'P', 'K', 5, 6}, ""},
      {R"({"error":"gone"})", std::nullopt,
       "Error: No zip found in download response.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server({c.reply});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(download_artifacts("7", server.exchange()), c.zip);
    console_flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(server.events(),
              std::vector<std::string>{R"(POST /download { "id":"7" })"});
  }
}

}  // namespace
}  // namespace brax
