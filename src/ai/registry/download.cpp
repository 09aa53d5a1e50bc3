#include "ai/registry/download.h"

#include <openssl/evp.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/registry/model_kinds.h"
#include "ai/runtime/runtime.h"
#include "file_safety/atomic_file.h"
#include "util/file_bytes.h"
#include "http/http.h"
#include "util/json.h"
#include "util/text.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

void emit_model_progress(core::EventSink& events, std::string_view id, std::uint64_t got,
                         std::optional<std::uint64_t> total) {
  try {
    events.emit(kModelProgressEvent, Json{{"id", std::string(id)}, {"got", got}, {"total", opt_json(total)}});
  } catch (...) {
  }
}

namespace {

// The model hosts' policy: https only (plain http only to a loopback test
// base), at most five redirects and those https only, no credentials, and
// the body bounded in size, in silence and in total time.
http::HttpPolicy model_policy(const fs::path& folder, const ModelDownloadLimits& limits) {
  http::HttpPolicy p;
  p.plain_http = http::PlainHttp::Loopback;
  p.redirect_plain_http = http::PlainHttp::Never;
  p.max_redirects = kDownloadMaxRedirects;
  p.total = limits.total;
  p.stall = limits.stall;
  p.body_cap = model_body_cap(folder, limits.max_bytes);
  p.read_error_bodies = false;
  p.receive_buffer = kDownloadBufferBytes;
  p.user_agent = "GlimmerDeck";
  return p;
}

// Streams a 2xx body into an atomic file for the model, hashing it and
// reporting progress; nothing is created before the status is known.
class ModelFileSink final : public http::HttpSink {
 public:
  ModelFileSink(const ModelEntry& row, fs::path target, core::EventSink& events, EVP_MD_CTX* digest,
                std::uint64_t cap)
      : row_(row), target_(std::move(target)), events_(events), digest_(digest), cap_(cap) {}

  bool open(const http::HttpReply& head) override {
    if (auto len = head.header("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      if (ec == std::errc() && p == len->data() + len->size()) total_ = n;
    }
    // A body declared past the bound is refused from its head: nothing is
    // written and the transfer ends before the body.
    if (total_ && *total_ > cap_) {
      error_ = AppError::other(fmt::format(
          "read: the server declares {} bytes, more than the {} bytes allowed (the free space of {} or 4 GiB, "
          "whichever is less)",
          *total_, cap_, util::path_text(target_.parent_path())));
      return false;
    }
    try {
      file_.emplace(target_);
    } catch (const file_safety::AtomicFileError& e) {
      error_ = AppError::other(fmt::format("create {}: {}", util::path_text(target_), std::strerror(e.error())));
      return false;
    }
    emit_model_progress(events_, row_.id, 0, total_);
    return true;
  }

  bool write(const char* data, std::size_t n) override {
    try {
      file_->write(std::string_view(data, n));
    } catch (const file_safety::AtomicFileError& e) {
      error_ = AppError::other(fmt::format("write: {}", std::strerror(e.error())));
      return false;
    }
    EVP_DigestUpdate(digest_, data, n);
    got_ += n;
    emit_model_progress(events_, row_.id, got_, total_);
    return true;
  }

  bool started() const { return file_.has_value(); }
  // The whole body, not yet in place.
  const fs::path& temp_path() const { return file_->temp_path(); }
  // Flushes and renames the whole file into place; throws "rename: {}".
  void commit() {
    try {
      file_->commit();
    } catch (const file_safety::AtomicFileError& e) {
      throw AppError::other(fmt::format("rename: {}", std::strerror(e.error())));
    }
  }
  const std::optional<AppError>& error() const { return error_; }

 private:
  const ModelEntry& row_;
  fs::path target_;
  core::EventSink& events_;
  EVP_MD_CTX* digest_;
  std::uint64_t cap_;
  // Dropped without commit(), the temporary is removed: no failure leaves a file.
  std::optional<file_safety::AtomicFile> file_;
  std::optional<std::uint64_t> total_;
  std::uint64_t got_ = 0;
  // Our own failure, which wins over the client's text for a stopped transfer.
  std::optional<AppError> error_;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::uint64_t model_body_cap(const fs::path& folder, std::uint64_t max_bytes) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return max_bytes;
  return std::min<std::uint64_t>(max_bytes, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize);
}

void check_model_file(const fs::path& path, const std::string& filename) {
  const std::string ext = util::ascii_lower(fs::path(filename).extension().string());
  auto unusable = [&](std::string_view why) {
    return AppError::other(fmt::format("{} is not usable: {}", filename, util::one_line(why)));
  };
  if (ext == ".onnx") {
    runtime::Runtime& rt = runtime::Runtime::process();
    if (!rt.available()) throw unusable(fmt::format("ONNX Runtime cannot check it: {}", rt.load_error()));
    std::unique_ptr<runtime::Session> session;
    try {
      // From memory, under the final name: the runtime's errors then name
      // the model, not the temporary it is still held in.
      const std::vector<std::uint8_t> bytes = util::read_whole_file(path);
      session = rt.load_session_from_memory(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), filename);
    } catch (const AppError& e) {
      throw unusable(e.text());
    }
    if (const ModelKind* kind = model_kind(filename)) {
      if (std::string why = kind_mismatch(*kind, *session); !why.empty()) throw unusable(why);
    }
  } else if (ext == ".json" || ext == ".txt") {
    std::string text;
    try {
      const std::vector<std::uint8_t> bytes = util::read_whole_file(path);
      text.assign(bytes.begin(), bytes.end());
    } catch (const AppError& e) {
      throw unusable(e.text());
    }
    if (util::lossy_utf8(text) != text) throw unusable("it is not UTF-8 text");
    if (ext == ".json" && !nlohmann::json::accept(text)) throw unusable("it is not JSON");
  }
}

fs::path download_model(std::string_view id, const fs::path& folder, core::EventSink& events) {
  const ModelEntry* row = find_model(id);
  if (!row) throw AppError::invalid(fmt::format("unknown model id: {}", id));
  return download_model_row(*row, folder, events);
}

fs::path download_model_row(const ModelEntry& row, const fs::path& folder, core::EventSink& events,
                            const ModelDownloadLimits& limits) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::other(fmt::format("mkdir: {}", ec.message()));
  fs::path final_path = folder / row.filename;
  std::string url = model_download_url(row);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw AppError::other("client: cannot start a SHA-256 digest");

  const http::HttpPolicy policy = model_policy(folder, limits);
  ModelFileSink sink(row, final_path, events, digest.get(), policy.body_cap);
  http::HttpRequest req;
  req.url = url;
  http::HttpOutcome out;
  try {
    out = http::http_perform(req, policy, &sink);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("client: {}", e.text()));
  }
  if (sink.error()) throw *sink.error();
  if (out.failure) {
    using K = http::HttpFailure::Kind;
    if (out.failure->kind == K::TooLarge)
      throw AppError::other(fmt::format("read: {} (the free space of {} or 4 GiB, whichever is less)",
                                        out.failure->text, util::path_text(folder)));
    if (out.failure->kind == K::Body) throw AppError::other(fmt::format("read: {}", out.failure->text));
    throw AppError::other(fmt::format("GET {}: {}", url, out.failure->text));
  }
  if (out.reply.status < 200 || out.reply.status > 299 || !sink.started())
    throw AppError::other(fmt::format("{} returned HTTP {}", url, out.reply.status));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  std::string hex = util::hex_lower(md, md_len);
  if (!row.sha256.empty() && !equal_ignoring_ascii_case(hex, row.sha256))
    throw AppError::other(fmt::format("SHA-256 mismatch for {}: expected {} got {}", row.filename, row.sha256, hex));
  // A body cut short without a declared length, or an error page served as
  // 200, arrives "complete": only opening it tells.
  check_model_file(sink.temp_path(), row.filename);
  sink.commit();
  return final_path;
}

}  // namespace glimmerdeck::ai
