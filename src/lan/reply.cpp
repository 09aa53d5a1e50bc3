// The reply records: texts, byte buffers, open files and streams.
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "lan/lan_http.h"

#include "file_safety/input_file.h"
#include "core/error.h"
#include "core/logging.h"

namespace glimmerdeck::lan {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's own offset alone, so each call stands by itself. It may return
// fewer bytes than asked, and 0 means the end or a read error alike.
std::size_t FileBody::read_at(char* out, std::size_t n, std::uint64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

// Takes the descriptor over from `file`; the destructor then closes it.
FileBody::FileBody(file_safety::InputFile&& file) : fd_(file.release()), size_(file.size()) {}

std::unique_ptr<FileBody> FileBody::open(const std::string& path) {
  try {
    return std::make_unique<FileBody>(file_safety::open_input(path, "the served file"));
  } catch (const file_safety::InputOpenError&) {
    return nullptr;  // missing or unreadable: the route's own answer says so
  } catch (const AppError& e) {
    // Any other refusal is logged, yet the caller still sees only null.
    core::logger("glimmerdeck_lib::lan::server")->warn("not served: {}", e.text());
    return nullptr;
  }
}

LanReply LanReply::text(int status, std::string body) {
  LanReply r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.headers_.push_back({"Content-Type", "text/plain; charset=UTF-8"});
  return r;
}

// Unlike text(), sets no Content-Type; a caller that wants one uses add_header.
LanReply LanReply::bytes(int status, std::string body) {
  LanReply r;
  r.status_ = status;
  r.body_ = std::move(body);
  return r;
}

LanReply LanReply::file(std::unique_ptr<FileBody> file) {
  LanReply r;
  r.file_ = std::move(file);
  return r;
}

LanReply LanReply::stream(std::unique_ptr<ReplyStream> stream) {
  LanReply r;
  r.stream_ = std::move(stream);
  return r;
}

// Splits at the first colon only, so "X-Note: a:b" gives the value "a:b". A line without a colon
// becomes a name with an empty value.
void LanReply::add_header(std::string_view line) {
  auto colon = line.find(':');
  std::string name(line.substr(0, colon));
  std::string value;
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    value = std::string(v);
  }
  // kCt is lower case already, so only `n` is folded; the unsigned char cast keeps tolower's
  // argument in its valid range.
  auto is_ct = [](std::string_view n) {
    static constexpr std::string_view kCt = "content-type";
    if (n.size() != kCt.size()) return false;
    for (std::size_t i = 0; i < n.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(n[i])) != kCt[i]) return false;
    return true;
  };
  // A Content-Type replaces the one already there, such as the one text() sets. Other names are
  // appended, repeats included.
  if (is_ct(name)) {
    for (auto& h : headers_) {
      if (is_ct(h.name)) {
        h = {std::move(name), std::move(value)};
        return;
      }
    }
  }
  headers_.push_back({std::move(name), std::move(value)});
}

}  // namespace glimmerdeck::lan
