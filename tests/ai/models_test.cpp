// The model registry, the models folder and downloads from a loopback server.
#include <sys/statvfs.h>

#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "ai/registry/download.h"
#include "ai/registry/model_kinds.h"
#include "ai/registry/models.h"
#include "ai/runtime/runtime.h"
#include "ai_fixture.h"
#include "core/error.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;
using testkit::LoopbackHttp;

// Checks the model catalogue, the folder setting and the download path from the HTTP answer to the
// installed file. A download test starts a loopback server with a prepared answer, passes a
// catalogue row pointing at it to download_model_row and then examines the returned path or the
// error, the progress events and what is left in the folder. This sink records those events as
// text, while NullEventSink is used where they do not matter. The base address override is a
// process-wide environment variable, so tests that set it clear it again.
struct RecordingSink : core::EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  // The payload is ordered JSON dumped without spaces, so tests can compare whole strings, key
  // order included.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), payload.dump());
  }
  // Reads the events without taking the lock, so call it once the download has returned.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& [n, p] : events) out.push_back(p);
    return out;
  }
};

// The name probe.bin belongs to no catalogue kind, so arbitrary bytes can be installed under it.
// With an empty digest no comparison is made.
ModelEntry test_row(const std::string& url, std::string sha = "") {
  return ModelEntry{"probe", "Probe", "Test", "probe.bin", url, std::move(sha), {}, 1};
}

// A file that cannot be opened gives an empty string, the same as an empty file, so check
// existence or non-emptiness where the difference matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ModelRegistry, NineRowsInOrderWithEmptyDigests) {
  const auto& rows = model_registry();
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    EXPECT_TRUE(r.sha256.empty());
    EXPECT_EQ(r.url.rfind("https://", 0), 0u) << r.url;
  }
  // The order matters beyond this test: the listing test below picks arcface as row 1 and lama as
  // row 7.
  EXPECT_EQ(ids, (std::vector<std::string>{"retinaface", "arcface", "yolov8n", "clip_image", "clip_text",
                                           "clip_tokenizer", "u2net", "lama", "ppocr_keys"}));
  // Ids are matched with case, and an unknown one gives a null pointer.
  EXPECT_EQ(find_model("Retinaface"), nullptr);
  EXPECT_EQ(find_model("u2net")->filename, "u2net.onnx");
}

TEST(ModelRegistry, BaseUrlOverrideAcceptsOnlyHttpsOrLoopback) {
  const ModelEntry& row = *find_model("lama");
  struct Case {
    const char* base;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/Carve/LaMa-ONNX/resolve/main/lama_fp32.onnx"},
      {"http://127.9.8.7", "http://127.9.8.7/Carve/LaMa-ONNX/resolve/main/lama_fp32.onnx"},
      {"http://[::1]:9", "http://[::1]:9/Carve/LaMa-ONNX/resolve/main/lama_fp32.onnx"},
      {"http://LocalHost:9", "http://LocalHost:9/Carve/LaMa-ONNX/resolve/main/lama_fp32.onnx"},
      {"http://127.0.0.1:8080/base", row.url},
      {"http://128.0.0.1", row.url},
      {"https://mirror.example/", "https://mirror.example/Carve/LaMa-ONNX/resolve/main/lama_fp32.onnx"},
      {"http://example.com", row.url},
      {"http://127.0.0.1.evil.example", row.url},
      {"https://user@host", row.url},
      {"ftp://127.0.0.1", row.url},
  };
  for (const auto& c : cases) {
    ::setenv("GLIMMERDECK_MODEL_BASE_URL", c.base, 1);
    // The variable is read on each call, so changing it between rounds takes effect at once.
    EXPECT_EQ(model_download_url(row), c.want) << c.base;
  }
  ::unsetenv("GLIMMERDECK_MODEL_BASE_URL");
  // Without the variable the row's own address is used again.
  EXPECT_EQ(model_download_url(row), row.url);
}

TEST(ModelsFolder, ConfiguredDefaultAndFileLookups) {
  testkit::TempHome home;
  testkit::AiDb db;
  fs::path def = home.data_dir() / "models";
  {
    auto c = db.db().lock();
    // Nothing is configured in a new library, yet the effective folder below falls back to the
    // default, which exists once it has been asked for.
    EXPECT_FALSE(configured_models_dir(*c));
    EXPECT_EQ(effective_models_dir(*c), def);
    EXPECT_TRUE(fs::is_directory(def));
    // An UPDATE is enough only because the settings row is already there; otherwise it would
    // change nothing and the next check would fail.
    c->execute("UPDATE settings SET value = ?1 WHERE key = 'ai.models_dir'", db.dir().string());
    EXPECT_EQ(configured_models_dir(*c), db.dir());
  }
  // Without a folder there is no path at all, rather than a bare file name that would resolve
  // against the working directory.
  EXPECT_FALSE(model_file_path(std::nullopt, "lib.db"));
  EXPECT_EQ(model_file_path(db.dir(), "lib.db"), db.dir() / "lib.db");
  EXPECT_FALSE(model_file_exists(db.dir(), "nope.onnx"));
}

TEST(ModelsFolder, ListAndRemove) {
  testkit::TempHome home;
  testkit::AiDb db;
  {
    // The lock is confined to this block, because models_list and model_remove are handed the
    // database itself rather than this connection.
    auto c = db.db().lock();
    c->execute("UPDATE settings SET value = ?1 WHERE key = 'ai.models_dir'", db.dir().string());
  }
  // The temporary stream is closed at the end of the statement, so the five bytes are on disk
  // before the listing reads the size.
  std::ofstream(db.dir() / "arcface.onnx") << "12345";
  std::ofstream(db.dir() / "lama.onnx");  // zero bytes: not installed
  Json list = models_list(db.db());
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[1].dump(),
            R"({"id":"arcface","label":"ArcFace ResNet-100 · face embedder","group":"Faces","filename":"arcface.onnx",)"
            R"("size_mb":250,"url":")" + find_model("arcface")->url + R"(","installed":true,"bytes_on_disk":5})");
  EXPECT_EQ(list[7]["installed"], false);
  EXPECT_EQ(list[7]["bytes_on_disk"], 0);

  // Removal deletes the file even though the listing counts its zero bytes as not installed.
  model_remove(db.db(), "lama");
  EXPECT_FALSE(fs::exists(db.dir() / "lama.onnx"));
  model_remove(db.db(), "lama");  // absent: fine
  try {
    model_remove(db.db(), "LAMA");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Invalid input: unknown model id: LAMA");
  }
}

TEST(ModelDownload, WithDeclaredLengthStreamsEventsAndRenames) {
  testkit::TempDir dir;
  std::string body(300000, 'a');
  // One odd byte in a uniform body makes a shifted or misplaced piece visible in the comparison.
  body[123] = 'b';
  LoopbackHttp server({"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n", body.substr(0, 1000),
                       body.substr(1000)},
                      std::chrono::milliseconds(30));
  RecordingSink sink;
  fs::path got = download_model_row(test_row(server.url("/m/probe.bin")), dir.path(), sink);
  EXPECT_EQ(got, dir.path() / "probe.bin");
  EXPECT_EQ(slurp(got), body);
  // Exactly one entry: the partial file was renamed into place and not left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  auto p = sink.payloads();
  ASSERT_GE(p.size(), 3u);  // got 0, then at least the two pieces
  EXPECT_EQ(p.front(), R"({"id":"probe","got":0,"total":300000})");
  // The pause between the server's pieces lets the client see the first 1000 bytes on their own,
  // so they get their own event.
  EXPECT_EQ(p[1], R"({"id":"probe","got":1000,"total":300000})");
  EXPECT_EQ(p.back(), R"({"id":"probe","got":300000,"total":300000})");
  for (auto& [name, payload] : sink.events) EXPECT_EQ(name, "ai:model-progress");
}

TEST(ModelDownload, WithoutDeclaredLengthTotalIsNull) {
  testkit::TempDir dir;
  // With no length given, the closing of the connection is what marks the end of the body.
  LoopbackHttp server({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "hello ", "world"}, std::chrono::milliseconds(30));
  RecordingSink sink;
  fs::path got = download_model_row(test_row(server.url("/probe.bin")), dir.path(), sink);
  EXPECT_EQ(slurp(got), "hello world");
  auto p = sink.payloads();
  EXPECT_EQ(p.front(), R"({"id":"probe","got":0,"total":null})");
  // "hello " and "world" add up to 11 bytes; the total stays null to the end.
  EXPECT_EQ(p.back(), R"({"id":"probe","got":11,"total":null})");
}

TEST(ModelDownload, FailuresLeaveNoFinalFile) {
  struct Case {
    const char* name;
    std::string response;
    std::string prefix;  // of the printed error, after "Other: "
    // Tells whether the answer got as far as its body, and so whether progress events are
    // expected.
    bool body_started;
  } cases[] = {
      {"404", LoopbackHttp::response(404, "Not Found", "no"), "{url} returned HTTP 404", false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", "read: ", true},
      {"redirect to plain http", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/x\r\nContent-Length: 0\r\n\r\n",
       "GET {url}: ", false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    LoopbackHttp server(c.response);
    RecordingSink sink;
    std::string url = server.url("/probe.bin");
    std::string want = c.prefix;
    // The port is known only once the server runs, so the address is filled into the expected text
    // here.
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    try {
      download_model_row(test_row(url), dir.path(), sink);
      // Records the failure without leaving the test, so the folder checks below still run.
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed().rfind("Other: " + want, 0), 0u) << c.name << ": " << e.printed();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "probe.bin")) << c.name;
    // Stricter than the line above: no partial file may remain under another name either.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
    // The short body still reports its start before it fails, while a bad status or a refused
    // redirect ends before the first event.
    EXPECT_EQ(sink.events.empty(), !c.body_started) << c.name;
  }
}

// A loopback server whose one answer never ends: it either keeps sending
// bytes or sends a few and then falls silent, until the client hangs up.
class NeverEndingHttp {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back for url(). The
  // thread starts last, once the socket is listening and the fields that serve() reads are set.
  explicit NeverEndingHttp(bool silent, std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc")
      : silent_(silent), head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loops, the join waits for serve(), and only then is the
  // listening socket closed, so the thread does not poll a closed descriptor. Destroying the
  // thread object unjoined would end the program.
  ~NeverEndingHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/probe.bin"; }

 private:
  // Serves a single connection. The waits for a client or for a hang-up last at most 20 ms each,
  // so that the stop flag is noticed soon.
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 20) <= 0) {
    }
    // The loop above also ends when the test finishes without having connected; accept would then
    // block.
    if (stop_) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'z');
    while (!stop_) {
      if (silent_) {
        pollfd q{c, POLLIN, 0};
        // Readable with nothing to read means the client closed; bytes that do arrive are dropped.
        if (::poll(&q, 1, 20) > 0 && ::read(c, buf, sizeof buf) <= 0) break;  // the client hung up
      } else if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        // A failed send is how the talkative variant learns that the client has gone. MSG_NOSIGNAL
        // turns the broken pipe into an error return instead of a signal that would kill the test
        // program.
        break;
      }
    }
    ::close(c);
  }

  bool silent_;
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ModelDownload, EndlessAndStalledBodiesStopQuicklyAndLeaveNothing) {
  // The bound is the free space of the folder's disk, or 4 GiB, whichever is less.
  testkit::TempDir probe;
  struct statvfs st {};
  ASSERT_EQ(::statvfs(probe.path().c_str(), &st), 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // With the largest possible limit, free space is the only bound left.
  const std::uint64_t bound = model_body_cap(probe.path(), std::numeric_limits<std::uint64_t>::max());
  // Both numbers are unsigned, so the smaller is subtracted from the larger. The 64 MiB of slack
  // allows for other programs writing to the disk between the two measurements.
  EXPECT_LT(bound > free_bytes ? bound - free_bytes : free_bytes - bound, 64ull << 20);
  EXPECT_EQ(model_body_cap(probe.path()), std::min<std::uint64_t>(bound, 4ull << 30));
  // A limit smaller than the free space is used as it is.
  EXPECT_EQ(model_body_cap(probe.path(), 1000), 1000u);

  for (bool silent : {false, true}) {
    testkit::TempDir dir;
    NeverEndingHttp server(silent);
    core::NullEventSink sink;
    ModelDownloadLimits limits;
    limits.stall = std::chrono::seconds(1);
    // 3 << 20 is 3145728, the number expected in the error text below.
    limits.max_bytes = 3u << 20;  // stands in for the free space or 4 GiB
    const auto start = std::chrono::steady_clock::now();
    try {
      download_model_row(test_row(server.url()), dir.path(), sink, limits);
      ADD_FAILURE() << silent;
    } catch (const AppError& e) {
      // The silent server has to trip the stall limit of one second, the talkative one the size
      // bound.
      EXPECT_EQ(e.printed().rfind(silent ? "Other: read: " : "Other: read: body larger than 3145728 bytes", 0), 0u)
          << e.printed();
    }
    // Generous next to the one-second stall limit, yet it still catches a download that would
    // hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << silent;
    EXPECT_TRUE(fs::is_empty(dir.path())) << silent;
  }
}

// A length declared past the bound is refused from the head: the server
// would stay silent past the stall limit, so any wait for the body shows.
TEST(ModelDownload, ADeclaredLengthPastTheBoundIsRefusedBeforeTheBody) {
  testkit::TempDir dir;
  // 5368709120 is 5 GiB, past the 4 GiB bound however much disk is free.
  NeverEndingHttp server(true, "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\nConnection: close\r\n\r\nabc");
  core::NullEventSink sink;
  ModelDownloadLimits limits;
  limits.stall = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  try {
    download_model_row(test_row(server.url()), dir.path(), sink, limits);
    ADD_FAILURE() << "installed";
  } catch (const AppError& e) {
    // The text is compared only up to the bound, because that number depends on the free space of
    // the machine.
    EXPECT_EQ(e.printed().rfind("Other: read: the server declares 5368709120 bytes, more than the ", 0), 0u)
        << e.printed();
  }
  // A client that waited for the body would sit out the 60-second stall limit, so finishing within
  // 30 shows that it did not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.stall / 2);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Real files exceed the catalogue's rounded sizes and still install; a body
// that arrives whole but does not open as its kind leaves the installed file.
TEST(ModelDownload, OnlyAFileThatOpensAsItsKindReplacesTheInstalledOne) {
  std::string tokenizer = R"({"model":{"vocab":{)";
  // The loop runs until the text passes 3 MiB, not for a fixed count. Its entries end in a comma,
  // which the closing "end" entry makes valid JSON.
  for (int i = 0; tokenizer.size() < (3u << 20); ++i) tokenizer += "\"w" + std::to_string(i) + "</w>\":" + std::to_string(i) + ",";
  tokenizer += R"("end":0}}})";
  const std::string onnx = slurp(testkit::fixture_model("det_basic.onnx"));
  const std::string probe = slurp(testkit::fixture_model("probe.onnx"));
  // slurp() gives an empty string for a missing fixture, which would make the cases below
  // meaningless.
  ASSERT_FALSE(onnx.empty());
  // Without a length a truncated body looks complete to HTTP, so only opening the file can reveal
  // it.
  auto unsized = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; };
  struct Case {
    const char* filename;
    std::string response;
    std::string error;  // empty: installed; otherwise the printed error's start
    std::string body;   // what the installed file holds afterwards when it was replaced
  };
  const std::vector<Case> cases = {
      {"clip_tokenizer.json", LoopbackHttp::response(200, "OK", tokenizer), "", tokenizer},
      {"retinaface.onnx", unsized(onnx), "", onnx},
      {"probe.onnx", unsized(probe), "", probe},  // a file of no catalogue kind: it only has to load
      {"ppocr_keys.txt", unsized("a\nb\n\xc3\xa9\n"), "", "a\nb\n\xc3\xa9\n"},
      // Part of the model, no length, then the connection closes: looks complete.
      {"retinaface.onnx", unsized(onnx.substr(0, onnx.size() / 2)), "Other: retinaface.onnx is not usable: ", ""},
      {"clip_tokenizer.json", unsized(tokenizer.substr(0, 1000)), "Other: clip_tokenizer.json is not usable: it is not JSON", ""},
      {"clip_tokenizer.json", unsized("<html>rate limited</html>"), "Other: clip_tokenizer.json is not usable: it is not JSON", ""},
      {"ppocr_keys.txt", unsized("a\n\xff\xfe\n"), "Other: ppocr_keys.txt is not usable: it is not UTF-8 text", ""},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const std::string installed = "the installed file";
    { std::ofstream(dir.path() / c.filename, std::ios::binary) << installed; }
    LoopbackHttp server(c.response);
    core::NullEventSink sink;
    ModelEntry row = test_row(server.url("/m"));
    row.filename = c.filename;
    try {
      EXPECT_EQ(download_model_row(row, dir.path(), sink), dir.path() / c.filename);
      // Reaching this line means the file was installed, which is right only for cases with no
      // expected error.
      EXPECT_TRUE(c.error.empty()) << c.filename << " was installed";
      EXPECT_EQ(slurp(dir.path() / c.filename), c.body) << c.filename;
    } catch (const AppError& e) {
      EXPECT_FALSE(c.error.empty()) << e.printed();
      EXPECT_EQ(e.printed().rfind(c.error, 0), 0u) << e.printed();
      // The new body is checked before it replaces anything, so a refusal leaves the old content
      // untouched.
      EXPECT_EQ(slurp(dir.path() / c.filename), installed) << c.filename;
    }
    // Holds for both outcomes: the file under its final name and no partial download beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.filename;
  }
}

// Every catalogue kind accepts its own fixture model, which is built to the
// sizes the feature feeds, and refuses the fixture of the next kind; so a
// feature that changes what it feeds without its kind following fails here.
TEST(ModelKinds, EachKindAcceptsItsOwnModelAndRefusesAnother) {
  struct Case {
    const char* kind;
    const char* fixture;
  };
  const std::vector<Case> cases = {
      {"retinaface.onnx", "det_basic.onnx"}, {"arcface.onnx", "emb_mean.onnx"},
      {"yolov8n.onnx", "yolo_dense.onnx"},   {"clip_image.onnx", "clip_image.onnx"},
      {"clip_text.onnx", "clip_text.onnx"},  {"u2net.onnx", "seg_mean.onnx"},
      {"lama.onnx", "lama_mix.onnx"},
  };
  runtime::Runtime& rt = runtime::Runtime::process();
  // An assertion, since no session can be loaded below without the runtime library.
  ASSERT_TRUE(rt.available()) << rt.load_error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    const ModelKind* kind = model_kind(cases[i].kind);
    ASSERT_NE(kind, nullptr);
    // An empty string means that the model fits; otherwise the string describes the mismatch.
    EXPECT_EQ(kind_mismatch(*kind, *rt.load_session(testkit::fixture_model(cases[i].fixture))), "");
    // The next fixture in the list, wrapping round: for the last of the seven, (6 + 1) % 7 = 0
    // gives det_basic.onnx.
    const char* other = cases[(i + 1) % cases.size()].fixture;
    EXPECT_NE(kind_mismatch(*kind, *rt.load_session(testkit::fixture_model(other))), "") << other;
  }
  EXPECT_EQ(model_kind("probe.onnx"), nullptr);
}

// A valid model of another kind served in place of a face detector, a CLIP
// encoder or the background remover is refused, naming the model and the
// mismatch, and the installed file stays; each kind's own model installs.
TEST(ModelDownload, AModelOfAnotherKindNeverReplacesTheInstalledOne) {
  // Each fixture is paired with the file name it is right for. The recogniser's label equals no
  // target, so it has to be refused under all three.
  const std::vector<std::pair<std::string, const char*>> served = {
      {"retinaface.onnx", "det_basic.onnx"}, {"arcface.onnx", "emb_mean.onnx"},
      {"yolov8n.onnx", "yolo_dense.onnx"},   {"clip_image.onnx", "clip_image.onnx"},
      {"clip_text.onnx", "clip_text.onnx"},  {"u2net.onnx", "seg_mean.onnx"},
      {"lama.onnx", "lama_mix.onnx"},        {"an OCR recogniser", "crnn_const.onnx"},
  };
  for (const std::string target : {"retinaface.onnx", "clip_image.onnx", "u2net.onnx"}) {
    for (const auto& [kind, fixture] : served) {
      SCOPED_TRACE(target + " served " + fixture);
      testkit::TempDir dir;
      { std::ofstream(dir.path() / target, std::ios::binary) << "the installed file"; }
      const std::string body = slurp(testkit::fixture_model(fixture));
      LoopbackHttp server(LoopbackHttp::response(200, "OK", body));
      core::NullEventSink sink;
      ModelEntry row = test_row(server.url("/m"));
      row.filename = target;
      try {
        download_model_row(row, dir.path(), sink);
        // Success is allowed only where the served fixture belongs to the target; the handler
        // below demands the opposite for a refusal.
        EXPECT_EQ(kind, target);
        EXPECT_EQ(slurp(dir.path() / target), body);
      } catch (const AppError& e) {
        EXPECT_NE(kind, target) << e.printed();
        EXPECT_EQ(e.printed().rfind("Other: " + target + " is not usable: ", 0), 0u) << e.printed();
        // The message names the model by its file name and must not show the folder it was being
        // stored in.
        EXPECT_EQ(e.printed().find(dir.path().string()), std::string::npos) << e.printed();
        EXPECT_EQ(slurp(dir.path() / target), "the installed file");
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
  // The mismatch in words.
  testkit::TempDir dir;
  // The fixture used for arcface.onnx has an input called "data", while a face detector is fed
  // through "input"; the text names both.
  LoopbackHttp server(LoopbackHttp::response(200, "OK", slurp(testkit::fixture_model("emb_mean.onnx"))));
  core::NullEventSink sink;
  ModelEntry row = test_row(server.url("/m"));
  row.filename = "retinaface.onnx";
  try {
    download_model_row(row, dir.path(), sink);
    ADD_FAILURE() << "installed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: retinaface.onnx is not usable: it has no input \"input\" (its inputs: \"data\"), "
                           "as a face detector needs");
  }
}

TEST(ModelDownload, DigestIsComparedIgnoringCase) {
  std::string body = "model bytes";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  std::string hex = util::hex_lower(md, sizeof md);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  {
    testkit::TempDir dir;
    LoopbackHttp server(LoopbackHttp::response(200, "OK", body));
    core::NullEventSink sink;
    EXPECT_EQ(slurp(download_model_row(test_row(server.url("/p"), upper), dir.path(), sink)), body);
  }
  {
    testkit::TempDir dir;
    LoopbackHttp server(LoopbackHttp::response(200, "OK", body));
    core::NullEventSink sink;
    // Has the right length for a digest, 64 digits, so it is the comparison that fails and not the
    // format.
    std::string wrong(64, '0');
    try {
      download_model_row(test_row(server.url("/p"), wrong), dir.path(), sink);
      FAIL();
    } catch (const AppError& e) {
      // The computed digest is printed in lower case, and the expected one as the row gives it.
      EXPECT_EQ(e.printed(), "Other: SHA-256 mismatch for probe.bin: expected " + wrong + " got " + hex);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(ModelDownload, CommandStoresTheFolderAndSendsTheFinalEvent) {
  testkit::TempHome home;
  testkit::AiDb db;
  LoopbackHttp server(LoopbackHttp::response(200, "OK", "keys"));
  // An empty path gives scheme, host and port alone, the only form in which a plain http override
  // is accepted.
  std::string base = server.url("");
  ::setenv("GLIMMERDECK_MODEL_BASE_URL", base.c_str(), 1);
  RecordingSink sink;
  fs::path got = model_download(db.db(), sink, "ppocr_keys");
  ::unsetenv("GLIMMERDECK_MODEL_BASE_URL");
  // No folder is configured in this library, so the command falls back to the default one under
  // the temporary home.
  EXPECT_EQ(got, home.data_dir() / "models" / "ppocr_keys.txt");
  // The request keeps the path of the catalogue address although the host was replaced.
  EXPECT_EQ(server.requests().at(0).head.rfind("GET /PaddlePaddle/PaddleOCR/main/ppocr/utils/en_dict.txt ", 0), 0u);
  // The closing event carries zeros and "done", so a listener must look for that flag rather than
  // wait for got to equal total.
  EXPECT_EQ(sink.payloads().back(), R"({"id":"ppocr_keys","got":0,"total":0,"done":true})");
  auto c = db.db().lock();
  // The command has also written the folder it used into the settings, where later lookups find
  // it.
  EXPECT_EQ(c->query_opt_text("SELECT value FROM settings WHERE key = 'ai.models_dir'"),
            (home.data_dir() / "models").string());
}

TEST(ModelDownload, UnknownIdFailsBeforeAnyRequest) {
  testkit::TempDir dir;
  core::NullEventSink sink;
  try {
    // The id is looked up first, so the call fails with no server running and no address to
    // contact.
    download_model("nope", dir.path(), sink);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Invalid input: unknown model id: nope");
  }
}

}  // namespace
}  // namespace glimmerdeck::ai
