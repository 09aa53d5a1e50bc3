// The server layer in this process: bounds on slow, oversized and malformed
// clients, reply conventions, accept failures and the one shared LAN server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/loopback_http.h"
#include "lan/server.h"
#include "support/lan_test_server.h"
#include "support/temp_home.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;
using testkit::http_exchange;
using TestServer = testkit::LanTestServer;
using testkit::parse_http_reply;

// Echoes what it saw; POST bodies are read with a 1 KiB cap.
LanReply echo_handler(LanRequest& req) {
  std::string text = req.method + " " + req.target;
  if (req.method == "POST") {
    auto body = read_whole_body(req, 1024);
    if (!body) return LanReply::text(400, "read err");
    text += " body=" + *body;
  }
  return LanReply::text(200, text);
}

// A server on 127.0.0.1 running on its own thread for one test.
// A silent connection does not hold the next one up; it is closed without a
// reply once the idle time has passed while another is waiting, and after
// the head time when it is alone.
TEST(LanServerLayer, SilentClientsGiveWayAndAreClosedWithoutAReply) {
  TestServer srv({.head_time = 1500ms, .idle_time = 200ms}, echo_handler);
  // What "at once" means on this machine at the moment of a sample: ten
  // times the slowest of a few answers of an idle server, asked right after
  // it, and at least half a second.
  TestServer reference({}, echo_handler);
  auto slack = [&] {
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      testkit::http_request(reference.port(), "GET", "/warm");
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    return std::max<std::chrono::milliseconds>(10 * slowest, 500ms);
  };
  int silent = testkit::loopback_connect(srv.port());
  ASSERT_GE(silent, 0);
  auto started = std::chrono::steady_clock::now();
  auto next = testkit::http_request(srv.port(), "GET", "/after");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "GET /after");
  EXPECT_LT(took, slack());
  // Past the idle time but alone: still open.
  std::this_thread::sleep_for(400ms);
  pollfd p{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // Another comes: the silent one is closed at once.
  started = std::chrono::steady_clock::now();
  int other = testkit::loopback_connect(srv.port());
  EXPECT_EQ(testkit::read_until_closed(silent, 3s), "");
  took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, slack());
  ::close(silent);
  // Alone: closed at the head time.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(testkit::read_until_closed(other, 5s), "");
  auto alone = std::chrono::steady_clock::now() - started;
  EXPECT_GE(alone, 1400ms);
  EXPECT_LT(alone, 1500ms + slack());
  ::close(other);
}

TEST(LanServerLayer, BodyBoundsAndMalformedRequests) {
  TestServer srv({.body_cap = 1024}, echo_handler);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"body within cap", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 200, "POST /x body=hello"},
      // Refused on the declared length alone: the client never sends the body.
      {"declared length over cap", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n", 400,
       "read err"},
      {"chunked body over cap",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(0x800, 'z') +
           "\r\n0\r\n\r\n",
       400, "read err"},
      {"chunked body", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "POST /x body=abc"},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, "bad request"},
      {"bad version", "GET / HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400, "bad request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nnocolon\r\n\r\n", 400, "bad request"},
      {"raw target kept", "GET //sync//ping/?a=%20b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "GET //sync//ping/?a=%20b"},
      {"unknown method token", "BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "BREW /pot"},
      {"8 KiB header", "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(8192, 'b') + "\r\n\r\n", 200, "GET /big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_exchange(srv.port(), c.request, 5s);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
    EXPECT_EQ(r.body, c.body);
  }
  // A body cut short of its Content-Length fails the read (the client stops sending).
  {
    int fd = testkit::loopback_connect(srv.port());
    std::string req = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nshort";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::shutdown(fd, SHUT_WR);
    auto r = parse_http_reply(testkit::read_until_closed(fd, 5s));
    ::close(fd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "read err");
  }
  // One that stalls is closed at the body's deadline, without a reply (a
  // client cut earlier, at its head time, gets no reply either).
  {
    TestServer short_times({.head_time = 300ms, .transfer_grace = 300ms, .body_cap = 1024}, echo_handler);
    int fd = testkit::loopback_connect(short_times.port());
    std::string req = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nstall";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(testkit::read_until_closed(fd, 5s), "");
    ::close(fd);
  }
  // The loop went on through all of it.
  EXPECT_EQ(testkit::http_request(srv.port(), "GET", "/still").body, "GET /still");
}

// Whole bodies read into one buffer: the bytes and the pieces seen on the way
// agree, whether the length is declared (head and body in one packet or the
// body arriving later) or the body is chunked and outgrows the first buffer.
TEST(LanServerLayer, BodiesReadIntoOneBuffer) {
  RequestHandler handler = [](LanRequest& req) {
    std::string pieces;
    auto body = read_body_bytes(req, 300000, [&](std::string_view p) { pieces += p; });
    if (!body) return LanReply::text(400, "read err");
    if (pieces != body->view()) return LanReply::text(500, "pieces differ");
    return LanReply::bytes(200, std::string(body->view()));
  };
  // The full head and body times: no case here waits for a deadline, and a
  // client the machine leaves waiting between its sends is never cut.
  TestServer srv({}, handler);
  std::string big(250000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  auto chunked = [](const std::string& data) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 70000) {
      std::string piece = data.substr(at, 70000);
      char len[16];
      std::snprintf(len, sizeof len, "%zx", piece.size());
      out += std::string(len) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"declared", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", "hello", 200, "hello"},
      {"declared, large", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 250000\r\n\r\n", big, 200, big},
      {"empty", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", "", 200, ""},
      {"chunked, grows", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(big), 200, big},
      {"chunked over cap", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked(big + big), 400, "read err"},
      {"declared over cap", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300001\r\n\r\n", "", 400, "read err"},
      {"cut short", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", "short", 400, "read err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In one send, then with the body sent after the head was read.
    for (bool split : {false, true}) {
      int fd = testkit::loopback_connect(srv.port());
      std::string first = split ? c.head : c.head + c.body;
      ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      if (split) {
        std::this_thread::sleep_for(20ms);
        ::send(fd, c.body.data(), c.body.size(), MSG_NOSIGNAL);
      }
      ::shutdown(fd, SHUT_WR);
      auto r = parse_http_reply(testkit::read_until_closed(fd, 5s));
      ::close(fd);
      EXPECT_EQ(r.status, c.status) << split;
      EXPECT_TRUE(r.body == c.reply) << split << " " << r.body.substr(0, 40);
    }
  }
}

TEST(LanServerLayer, HostileHeadsGetTheirOneAnswer) {
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string many = "GET / HTTP/1.1\r\n" + host;
  for (int i = 0; i < 10000; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: no answer at all
  };
  const std::vector<Case> cases = {
      {"head past its limit", many, 400},
      {"bytes past ASCII in the target", "GET /\xff\xfe/\xc3(x HTTP/1.1\r\n" + host + "\r\n", 200},
      {"two different lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", 400},
      {"negative length", "GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"length past 64 bits", "GET / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"blank lines only", "\r\n\r\n\r\n", 400},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = serve_raw_connection(c.request, echo_handler, {.head_time = 300ms, .transfer_grace = 300ms});
    if (c.status == 0) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(parse_http_reply(out).status, c.status) << out.substr(0, 80);
  }
}

TEST(LanServerLayer, ReplyConventions) {
  testkit::TempDir dir;
  const std::string file = (dir.path() / "f.bin").string();
  // No period that divides the server's read size, so a chunk read from
  // the wrong offset shows.
  std::string content(700 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  std::ofstream(file, std::ios::binary) << content;

  // Gives `content` in uneven pieces, failing after `fail_at` bytes when set.
  struct PieceStream : ReplyStream {
    const std::string& data;
    std::size_t at = 0, fail_at;
    PieceStream(const std::string& d, std::size_t fail) : data(d), fail_at(fail) {}
    std::uint64_t size() const override { return data.size(); }
    std::size_t read(char* out, std::size_t cap) override {
      std::size_t n = std::min({cap, std::size_t{100000}, data.size() - at, fail_at - at});
      std::memcpy(out, data.data() + at, n);
      at += n;
      return n;
    }
  };
  RequestHandler handler = [&](LanRequest& req) {
    if (req.target == "/file") {
      LanReply r = LanReply::file(FileBody::open(file));
      r.add_header("Content-Type: image/jpeg");
      return r;
    }
    if (req.target == "/bytes") return LanReply::bytes(200, content);
    if (req.target == "/stream") return LanReply::stream(std::make_unique<PieceStream>(content, content.size()));
    if (req.target == "/cut") return LanReply::stream(std::make_unique<PieceStream>(content, 300000));
    LanReply r = LanReply::text(201, "text");
    r.add_header("X-One: 1");
    r.add_header("content-type: text/html");
    r.add_header("X-One: 2");
    return r;
  };
  TestServer srv({}, handler);
  auto t = testkit::http_request(srv.port(), "GET", "/text");
  EXPECT_EQ(t.status, 201);
  EXPECT_EQ(t.header_count("Content-Type"), 1u);
  EXPECT_EQ(t.header("Content-Type"), "text/html");
  EXPECT_EQ(t.header_count("X-One"), 2u);
  EXPECT_EQ(t.header("Connection"), "close");
  EXPECT_EQ(t.header("Content-Length"), "4");

  auto f = testkit::http_request(srv.port(), "GET", "/file");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(f.header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(f.body == content);

  // A large byte body and a stream arrive whole with their length; a stream
  // that fails part-way cuts the connection short of its Content-Length.
  for (const char* target : {"/bytes", "/stream"}) {
    auto r = testkit::http_request(srv.port(), "GET", target);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size())) << target;
    EXPECT_TRUE(r.body == content) << target;
  }
  auto cut = testkit::http_request(srv.port(), "GET", "/cut");
  EXPECT_EQ(cut.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(cut.body.size(), 300000u);

  // HEAD: the same head, no body.
  auto h = testkit::http_request(srv.port(), "HEAD", "/file");
  EXPECT_EQ(h.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(h.body, "");

  // A plain-text reply by default.
  auto plain = serve_raw_connection("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                    [](LanRequest&) { return LanReply::text(200, "GlimmerDeck LAN"); });
  EXPECT_EQ(parse_http_reply(plain).header("Content-Type"), "text/plain; charset=UTF-8");
}

// A handler's failure can name local paths: the peer gets a fixed text.
TEST(LanServerLayer, AFailingHandlersOwnTextNeverReachesThePeer) {
  RequestHandler handler = [](LanRequest& req) -> LanReply {
    if (req.target == "/app") throw AppError::io("/home/someone/Pictures/secret.jpg: Permission denied");
    throw std::runtime_error("/home/someone/.local/share/library.db locked");
  };
  for (const char* target : {"/app", "/std"}) {
    auto r = parse_http_reply(
        serve_raw_connection("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", handler));
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "internal error") << target;
  }
}

TEST(LanServerLayer, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  TestServer srv({}, echo_handler);
  int fd = testkit::loopback_connect(srv.port());
  std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t n = ::read(fd, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "abc", 3, MSG_NOSIGNAL);
  auto r = parse_http_reply(testkit::read_until_closed(fd, 5s));
  ::close(fd);
  EXPECT_EQ(r.body, "POST /x body=abc");
}

// A handler writes its own reply, even when its client hung up and the
// server let the connection go meanwhile: the descriptor is never reused
// under it, so clients that arrive later (and would take the lowest free
// descriptors) each read their own reply and nothing else.
TEST(LanServerLayer, AHandlerWhoseClientHungUpWritesToNoOtherClient) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held_entered = false, release_held = false, release_others = false;
  std::atomic<int> held_done{0};
  std::vector<int> accepted, dropped;
  RequestHandler handler = [&](LanRequest& req) {
    std::unique_lock lock(mutex);
    if (req.target == "/held") {
      held_entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release_held; });
      ++held_done;
      return LanReply::text(200, "the reply of a client that left");
    }
    changed.wait(lock, [&] { return release_others; });
    return LanReply::text(200, "yours " + req.target);
  };
  ServerOptions options;
  options.accepted_hook = [&](int fd) {
    std::lock_guard lock(mutex);
    accepted.push_back(fd);
    changed.notify_all();
  };
  options.dropped_hook = [&](int fd) {
    std::lock_guard lock(mutex);
    dropped.push_back(fd);
    changed.notify_all();
  };
  TestServer srv(options, handler);
  // The later clients' own sockets exist first, so the descriptors the
  // server takes for them are the lowest free ones.
  std::vector<int> later(12);
  for (int& fd : later) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  int gone = testkit::loopback_connect(srv.port());
  const std::string ask = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(gone, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  int held_fd = -1;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held_entered; }));
    ASSERT_EQ(accepted.size(), 1u);
    held_fd = accepted[0];
  }
  // The socket the handler replies on (this process is the server).
  struct stat held_socket {};
  ASSERT_EQ(::fstat(held_fd, &held_socket), 0);
  // Hung up with a reset: the server lets the connection go while the
  // handler runs.
  linger reset{1, 0};
  ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(gone);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return std::count(dropped.begin(), dropped.end(), held_fd) > 0; }));
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
  for (std::size_t i = 0; i < later.size(); ++i) {
    ASSERT_EQ(::connect(later[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(later[i], req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return accepted.size() == 1 + later.size(); }));
    // Every later client has its descriptor, and none of them is the held
    // one: it still names the socket its handler replies on.
    for (std::size_t i = 1; i < accepted.size(); ++i) EXPECT_NE(accepted[i], held_fd) << i;
  }
  struct stat now {};
  ASSERT_EQ(::fstat(held_fd, &now), 0);
  EXPECT_EQ(now.st_ino, held_socket.st_ino);
  EXPECT_EQ(now.st_dev, held_socket.st_dev);
  {
    std::lock_guard lock(mutex);
    release_held = true;
  }
  changed.notify_all();
  while (held_done == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // its reply has been written, wherever it went
  {
    std::lock_guard lock(mutex);
    release_others = true;
  }
  changed.notify_all();
  for (std::size_t i = 0; i < later.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = parse_http_reply(testkit::read_until_closed(later[i], 10s));
    ::close(later[i]);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "yours /c" + std::to_string(i));
    EXPECT_EQ(r.raw.find("a client that left"), std::string::npos);
  }
}

TEST(LanServerLayer, TransientAcceptFailuresAreRetriedAndOthersEndTheLoop) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.accept_backoff = 5ms;
  opts.accept_fault = [&] {
    int n = calls++;
    return n < 3 ? EMFILE : n == 3 ? ECONNABORTED : 0;
  };
  {
    TestServer srv(opts, echo_handler);
    EXPECT_EQ(testkit::http_request(srv.port(), "GET", "/ok").body, "GET /ok");
    EXPECT_GE(calls.load(), 5);
  }
  // Any other failure ends the loop at once: one accept, no retry.
  int fatal_calls = 0;
  ServerOptions fatal;
  fatal.accept_fault = [&] {
    ++fatal_calls;
    return EBADF;
  };
  auto server = HttpServer::bind("127.0.0.1:0", fatal);
  server->serve(echo_handler);
  EXPECT_EQ(fatal_calls, 1);
}

TEST(LanServerLayer, BindFailuresAreOtherErrors) {
  for (const char* bad : {"0.0.0.0", "nonsense:1", "1.2.3.4:99999", "0.0.0.0:"}) {
    try {
      HttpServer::bind(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Other) << bad;
    }
  }
  auto first = HttpServer::bind("127.0.0.1:0");
  try {
    HttpServer::bind("127.0.0.1:" + std::to_string(first->port()));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
  }
}

TEST(LanServer, ConcurrentFirstCallsShareOneServerAndADeadListenerIsReplaced) {
  std::atomic<bool> go{false};
  std::vector<std::uint16_t> ports(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ports.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      ports[i] = ensure_lan_server();
    });
  go = true;
  for (auto& t : threads) t.join();
  for (auto p : ports) EXPECT_EQ(p, ports[0]);
  EXPECT_EQ(lan_server_port(), ports[0]);
  EXPECT_EQ(ensure_lan_server(), ports[0]);
  EXPECT_EQ(testkit::http_request(ports[0], "GET", "/").body, "GlimmerDeck LAN");

  // The listener fails: its port is no longer reported, and the next call binds anew.
  testing::fail_lan_listener();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lan_server_port() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(lan_server_port());
  std::uint16_t again = ensure_lan_server();
  EXPECT_EQ(testkit::http_request(again, "GET", "/").body, "GlimmerDeck LAN");
}

}  // namespace
}  // namespace glimmerdeck::lan
