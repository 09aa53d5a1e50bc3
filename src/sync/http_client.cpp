#include "sync/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

struct Sink {
  HttpReply* reply;
  std::uint64_t cap;
  CURL* handle = nullptr;
  ReplySink* stream = nullptr;  // takes a 2xx body when set
  std::uint64_t received = 0;
  bool started = false, streaming = false;
  bool over = false, stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->received + len > s->cap) {
    s->over = true;
    return 0;  // aborts the transfer
  }
  s->received += len;
  if (!s->started) {
    s->started = true;
    if (s->stream) {
      curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &s->reply->status);
      if (s->reply->status >= 200 && s->reply->status <= 299) {
        s->streaming = true;
        if (!s->stream->open(*s->reply)) {
          s->stopped = true;
          return 0;
        }
      }
    }
  }
  if (s->streaming) {
    if (!s->stream->write(data, len)) {
      s->stopped = true;
      return 0;
    }
    return len;
  }
  s->reply->body.append(data, len);
  return len;
}

struct HeaderSink {
  std::vector<std::pair<std::string, std::string>>* headers;
  Sink* body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hs = static_cast<HeaderSink*>(user);
  auto* out = hs->headers;
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) out->clear();  // a new reply head (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value = util::trim(line.substr(colon + 1));
    // A declared length within the cap sizes the body once, saving the
    // copies of a growing buffer on multi-megabyte photos.
    if (util::ascii_lower(name) == "content-length") {
      std::uint64_t len = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
      if (!hs->body->stream && ec == std::errc() && p == value.data() + value.size() && len <= hs->body->cap)
        hs->body->reply->body.reserve(static_cast<std::size_t>(len));
    }
    out->emplace_back(std::move(name), std::move(value));
  }
  return len;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == util::ascii_lower(std::string(name))) return v;
  return std::nullopt;
}

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& header_lines, const std::string* body,
                       const HttpLimits& limits, ReplySink* stream) {
  curl_init_once();
  CURL* c = curl_easy_init();
  if (!c) throw AppError::other("http client init failed");
  HttpReply reply;
  Sink sink{&reply, limits.reply_cap, c, stream};
  HeaderSink header_sink{&reply.headers, &sink};
  curl_slist* hdrs = nullptr;
  for (const auto& h : header_lines) hdrs = curl_slist_append(hdrs, h.c_str());
  // No "Expect: 100-continue" round trip for large pushes.
  hdrs = curl_slist_append(hdrs, "Expect:");
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // peers are on the LAN
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.timeout.count()));
  if (limits.total) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total->count()));
  if (limits.receive_buffer) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(*limits.receive_buffer));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  if (sink.over) throw AppError::other("reply larger than " + std::to_string(limits.reply_cap) + " bytes");
  if (sink.stopped) return reply;
  if (rc != CURLE_OK) throw AppError::other(err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)));
  return reply;
}

std::string http_status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 204: phrase = "No Content"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 408: phrase = "Request Timeout"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  return "HTTP " + std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace glimmerdeck::sync
