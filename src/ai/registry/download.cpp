#include "ai/registry/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

// The transfer's state, shared by libcurl's callbacks.
struct Transfer {
  const ModelEntry* row = nullptr;
  fs::path partial;
  core::EventSink* events = nullptr;
  CURL* curl = nullptr;
  // Headers of the final response arrived (redirects are passed over).
  bool body_started = false;
  bool saw_location = false;
  long status = 0;
  std::optional<std::uint64_t> total;
  int fd = -1;
  std::uint64_t got = 0;
  EVP_MD_CTX* digest = nullptr;
  // Our own failure, which wins over libcurl's text for an aborted transfer.
  std::optional<AppError> error;
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Runs once per header line. The blank line ends a response's headers: a
// redirect that will be followed is passed over; the final response either
// fails on its status or opens the partial file.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (starts_with_ci(line, "location:")) t.saw_location = true;
  if (line != "\r\n" && line != "\n") return n;

  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  bool redirect = status >= 300 && status < 400 && t.saw_location;
  t.saw_location = false;
  if (status < 200 || redirect) return n;  // informational or followed
  t.status = status;
  if (status > 299) return 0;  // aborts; reported from the status
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    t.total = static_cast<std::uint64_t>(length);
  t.fd = ::open(t.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (t.fd < 0) {
    t.error = AppError::other(fmt::format("create {}: {}", util::path_text(t.partial), std::strerror(errno)));
    return 0;
  }
  t.body_started = true;
  emit_model_progress(*t.events, t.row->id, 0, t.total);
  return n;
}

// One call per read of the body, up to the 256 KiB buffer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.body_started) return 0;
  std::size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(t.fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.error = AppError::other(fmt::format("write: {}", std::strerror(errno)));
      return 0;
    }
    off += static_cast<std::size_t>(w);
  }
  EVP_DigestUpdate(t.digest, data, n);
  t.got += n;
  emit_model_progress(*t.events, t.row->id, t.got, t.total);
  return n;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

fs::path download_model(std::string_view id, const fs::path& folder, core::EventSink& events) {
  const ModelEntry* row = find_model(id);
  if (!row) throw AppError::invalid(fmt::format("unknown model id: {}", id));
  return download_model_row(*row, folder, events);
}

fs::path download_model_row(const ModelEntry& row, const fs::path& folder, core::EventSink& events) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::other(fmt::format("mkdir: {}", ec.message()));
  fs::path final_path = folder / row.filename;
  fs::path partial = folder / fmt::format("{}.partial", row.filename);
  std::string url = model_download_url(row);

  global_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw AppError::other("client: cannot create an HTTP client");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw AppError::other("client: cannot start a SHA-256 digest");

  Transfer t;
  t.row = &row;
  t.partial = partial;
  t.events = &events;
  t.curl = curl.get();
  t.digest = digest.get();
  struct FdCloser {
    Transfer& t;
    ~FdCloser() {
      if (t.fd >= 0) ::close(t.fd);
    }
  } closer{t};

  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Only https leaves the machine; plain http is possible only through the
  // loopback test override, and redirects never leave https.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url.rfind("http://127.0.0.1", 0) == 0 ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kDownloadMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBufferBytes));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "GlimmerDeck");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.error) throw *t.error;
  if (t.status > 299 || (t.status == 0 && rc == CURLE_OK)) {
    long status = t.status;
    if (status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    throw AppError::other(fmt::format("{} returned HTTP {}", url, status));
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.body_started) throw AppError::other(fmt::format("read: {}", text));
    throw AppError::other(fmt::format("GET {}: {}", url, text));
  }
  if (::close(t.fd) != 0) {
    t.fd = -1;
    throw AppError::other(fmt::format("write: {}", std::strerror(errno)));
  }
  t.fd = -1;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  std::string hex = util::hex_lower(md, md_len);
  if (!row.sha256.empty() && !equal_ignoring_ascii_case(hex, row.sha256)) {
    fs::remove(partial, ec);
    throw AppError::other(fmt::format("SHA-256 mismatch for {}: expected {} got {}", row.filename, row.sha256, hex));
  }
  fs::rename(partial, final_path, ec);
  if (ec) throw AppError::other(fmt::format("rename: {}", ec.message()));
  return final_path;
}

}  // namespace glimmerdeck::ai
