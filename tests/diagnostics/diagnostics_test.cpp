/*
 * Checks how the end of the log file is read and how a diagnostics report is sent. The log tests
 * write files with awkward line ends, lengths and bytes and compare the text that comes back. The
 * report tests store an endpoint in the settings table, usually the address of a loopback server,
 * call send_diagnostics_report and look at the returned text, the recorded request or the printed
 * error. ReportRig holds the database and log path these calls share, and the endpoint has to be
 * set before sending if the request is to go anywhere.
 */
#include "diagnostics/diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/error.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"

namespace glimmerdeck::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the file is complete when the caller goes on.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Lines are joined with "\n" without a final one, and a carriage return is dropped only in front
// of a line feed. Asking for more lines than there are returns them all.
TEST(LogTail, LastLines) {
  struct Case {
    std::string text;
    std::uint64_t n;
    std::string want;
  } cases[] = {
      {"one\r\ntwo\nthree", 5, "one\ntwo\nthree"},  // CRLF, LF, unterminated
      {"one\r\ntwo\nthree", 0, ""},
      {"one\ntwo\nthree\n", 2, "two\nthree"},  // no empty line after a final newline
      {"one\ntwo\nthree\n", 1, "three"},
      {"a\n\nb\n", 3, "a\n\nb"},  // empty lines inside count
      {"\n", 5, ""},
      {"", 5, ""},
      {"last\r", 1, "last\r"},  // a lone carriage return is not a line end
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.n), c.want) << c.text << " / " << c.n;
}

// A log that cannot be opened gives an empty text and no error. Each invalid byte becomes its own
// replacement character, so the two bytes ff fe turn into two.
TEST(LogTail, UnreadableLogIsEmptyAndInvalidBytesAreReplaced) {
  testkit::TempDir dir;
  EXPECT_EQ(diagnostics_log_tail(dir.path() / "missing.log", 200), "");
  write_file(dir.path() / "g.log", "ok line\nbad \xff\xfe path\n");
  EXPECT_EQ(diagnostics_log_tail(dir.path() / "g.log", 200), "ok line\nbad \xEF\xBF\xBD\xEF\xBF\xBD path");
}

TEST(ReportTail, StartsAtACharacterBoundaryWithinTheCap) {
  testkit::TempDir dir;
  // Byte 600000 - 524288 = 75712 is the third byte of a four-byte character at 75710.
  std::string log(75710, 'a');
  log += "\xF0\x9F\x98\x80";
  log += std::string(600000 - log.size(), 'b');
  write_file(dir.path() / "big.log", log);
  auto tail = read_log_tail(dir.path() / "big.log");
  ASSERT_TRUE(tail);
  // The start moves on from 75712 to 75714, past the rest of the split character. That leaves
  // 600000 - 75714 = 524286 bytes, two fewer than the cap.
  EXPECT_EQ(tail->size(), 524286u);
  EXPECT_EQ(*tail, log.substr(75714));

  // A file exactly as long as the cap comes back whole; the differing first byte would reveal a
  // tail that starts too late.
  std::string exact(kReportLogBytes, 'x');
  exact[0] = 'S';
  write_file(dir.path() / "exact.log", exact);
  EXPECT_EQ(read_log_tail(dir.path() / "exact.log"), exact);

  EXPECT_FALSE(read_log_tail(dir.path() / "missing.log"));
  // Replacement characters never push the tail past the cap.
  write_file(dir.path() / "junk.log", std::string(100, '\xff'));
  auto junk = read_log_tail(dir.path() / "junk.log", 10);
  ASSERT_TRUE(junk);
  EXPECT_LE(junk->size(), 10u);
  // A replacement character takes three bytes, so three of them make 9 and a fourth would make 12,
  // over the cap of 10.
  EXPECT_EQ(*junk, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Report, StatusTexts) {
  EXPECT_EQ(status_line_text(404), "404 Not Found");
  EXPECT_EQ(status_line_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
}

// A migrated database with an endpoint setting, a log file, and the report call.
struct ReportRig {
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "t.db");
  // This is only a path; a test that wants a log writes the file itself.
  fs::path log = dir.path() / "glimmerdeck.log";

  // The lock ends with this call, so it is not held when send() hands the same connection over. A
  // later call replaces the earlier endpoint.
  void endpoint(const std::string& url) {
    auto c = db->lock();
    c->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('diagnostics.endpoint', ?1)", url);
  }
  std::string send(bool include_log = true, std::chrono::milliseconds timeout = 30s) {
    ReportOptions o;
    o.log_file = log;
    o.timeout = timeout;
    // The quotes in the description make the request body depend on correct JSON escaping.
    return send_diagnostics_report(*db, "It broke \"here\"", include_log, o);
  }
  // Returns the printed error. A send that succeeds gives a text that matches no expected error,
  // so the check fails with a readable message.
  std::string error(bool include_log = true, std::chrono::milliseconds timeout = 30s) {
    try {
      send(include_log, timeout);
    } catch (const AppError& e) {
      return e.printed();
    }
    return "(succeeded)";
  }
};

TEST(Report, PostsTheDocumentAndAnswersTheServersText) {
  ReportRig rig;
  write_file(rig.log, "line 1\nline 2\n");
  testkit::LoopbackHttp server(testkit::LoopbackHttp::response(200, "OK", "ticket \xff 42"));
  rig.endpoint(server.url());
  EXPECT_EQ(rig.send(), "ticket \xEF\xBF\xBD 42");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(reqs[0].head.rfind("POST /report HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
  // Comparing the body as text fixes the key order and the escaping too. The log tail keeps its
  // final newline here, unlike the result of diagnostics_log_tail.
  EXPECT_EQ(reqs[0].body,
            "{\"app\":\"glimmerdeck\",\"arch\":\"x86_64\",\"description\":\"It broke \\\"here\\\"\","
            "\"log_tail\":\"line 1\\nline 2\\n\",\"os\":\"windows\",\"version\":\"0.7.2\"}");
}

TEST(Report, WithoutTheLogAndWithEmptyAnswers) {
  ReportRig rig;
  write_file(rig.log, "secret-ish log\n");
  testkit::LoopbackHttp server(testkit::LoopbackHttp::response(204, "No Content", ""));
  rig.endpoint(server.url());
  EXPECT_EQ(rig.send(false), "");
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["log_tail"], "");
  // A missing log file sends an empty tail too.
  fs::remove(rig.log);
  EXPECT_EQ(rig.send(true), "");
  EXPECT_EQ(nlohmann::json::parse(server.requests().at(1).body)["log_tail"], "");
}

// The status alone decides: the server's body "nope" does not appear in the error.
TEST(Report, NonSuccessStatusesFail) {
  struct Case {
    int status;
    const char* reason;
    const char* want;
  } cases[] = {
      {500, "Oops", "Other: server returned 500 Internal Server Error"},  // the standard phrase, not the server's
      {404, "Not Found", "Other: server returned 404 Not Found"},
      {599, "Whatever", "Other: server returned 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    ReportRig rig;
    testkit::LoopbackHttp server(testkit::LoopbackHttp::response(c.status, c.reason, "nope"));
    rig.endpoint(server.url());
    EXPECT_EQ(rig.error(), c.want);
  }
}

// The header promises 100 bytes and only five arrive. The success status has already been seen, so
// the call returns a fixed text instead of an error, and the partial body is dropped.
TEST(Report, BodyCutShortAfterASuccessStatusIsReceived) {
  ReportRig rig;
  testkit::LoopbackHttp server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  rig.endpoint(server.url());
  EXPECT_EQ(rig.send(), "report received");
}

TEST(Report, EndpointMissingEmptyOrNotText) {
  const std::string want = "Other: " + std::string(kNoEndpointText);
  ReportRig rig;
  EXPECT_EQ(rig.error(), want);
  rig.endpoint("");
  EXPECT_EQ(rig.error(), want);
  {
    auto c = rig.db->lock();
    // The cast keeps the bytes of a well-formed URL but stores them as a blob, so the refusal here
    // comes from the type of the value.
    c->execute("UPDATE settings SET value = CAST('http://127.0.0.1:1/' AS BLOB) WHERE key = 'diagnostics.endpoint'");
  }
  EXPECT_EQ(rig.error(), want);
}

TEST(Report, OnlyHttpAndHttpsEndpoints) {
  ReportRig rig;
  testkit::LoopbackHttp server(testkit::LoopbackHttp::response(200, "OK", "x"));
  // The port of a running server is used, so an HTTP request that went out despite the scheme
  // would be recorded and fail the check on server.requests().
  std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  for (const std::string& url : std::vector<std::string>{"ftp://127.0.0.1:" + port + "/r", "file:///etc/passwd", "gopher://127.0.0.1:" + port}) {
    rig.endpoint(url);
    EXPECT_EQ(rig.error().rfind("Other: network: unsupported URL scheme", 0), 0u) << url << ": " << rig.error();
  }
  rig.endpoint("not a url");
  EXPECT_EQ(rig.error().rfind("Other: network: ", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
  // A redirect to another protocol is not followed either.
  testkit::LoopbackHttp redirect("HTTP/1.1 307 Temporary Redirect\r\nLocation: ftp://127.0.0.1:" + port +
                                 "/r\r\nContent-Length: 0\r\n\r\n");
  rig.endpoint(redirect.url());
  EXPECT_EQ(rig.error().rfind("Other: network: ", 0), 0u) << rig.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST(Report, NetworkFailuresAndTheTimeOut) {
  ReportRig rig;
  {
    // A port held by a bound socket that does not listen: nobody else can
    // take it while the connection is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is zero, which makes the system choose a free one; getsockname then reads
    // which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    rig.endpoint("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r");
    // The request has to run while the socket still holds the port; the result is checked after
    // the close.
    const std::string refused = rig.error();
    ::close(fd);
    EXPECT_EQ(refused.rfind("Other: network: ", 0), 0u) << refused;
  }

  testkit::LoopbackHttp silent("");
  rig.endpoint(silent.url());
  auto t0 = std::chrono::steady_clock::now();
  std::string err = rig.error(true, 300ms);
  EXPECT_EQ(err.rfind("Other: network: ", 0), 0u) << err;
  // The time-out given is the one that cut the request.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  // This lies far below the rig's default of 30 s, so a time-out that was passed in but ignored
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Without a time-out of the caller's, a server that takes its time still
  // gets its answer through.
  testkit::LoopbackHttp slow({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "slow"}, 700ms);
  rig.endpoint(slow.url());
  // The timeout field is left untouched, unlike in ReportRig::send, which sets it on each call.
  ReportOptions defaults;
  defaults.log_file = rig.log;
  EXPECT_EQ(send_diagnostics_report(*rig.db, "x", false, defaults), "slow");
}

}  // namespace
}  // namespace glimmerdeck::diagnostics
