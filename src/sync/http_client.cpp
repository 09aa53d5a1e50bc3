#include "sync/http_client.h"

#include "core/error.h"
#include "http/http.h"
#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

// Peers are reached over plain http on the LAN: any address, never through a
// proxy, no redirects; connecting and every stretch without a byte moving
// are bounded, and so is the reply body.
http::HttpPolicy peer_policy(const HttpLimits& limits) {
  http::HttpPolicy p;
  p.https = false;
  p.plain_http = http::PlainHttp::Anywhere;
  p.max_redirects = 0;
  p.environment_proxy = false;
  p.connect = limits.timeout;
  p.stall = limits.timeout;
  if (limits.total) p.total = *limits.total;
  p.body_cap = limits.reply_cap;
  p.receive_buffer = limits.receive_buffer;
  return p;
}

// Hands a 2xx body to the caller's sink with the reply head it expects.
class SinkAdapter final : public http::HttpSink {
 public:
  explicit SinkAdapter(ReplySink& sink) : sink_(sink) {}
  bool open(const http::HttpReply& head) override {
    HttpReply r;
    r.status = head.status;
    r.headers = head.headers;
    return sink_.open(r);
  }
  bool write(const char* data, std::size_t size) override { return sink_.write(data, size); }

 private:
  ReplySink& sink_;
};

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == util::ascii_lower(std::string(name))) return v;
  return std::nullopt;
}

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& header_lines, const std::string* body,
                       const HttpLimits& limits, ReplySink* stream) {
  http::HttpRequest req;
  req.method = method;
  req.url = url;
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw AppError::other("header refused");
    req.headers.emplace_back(line.substr(0, colon), util::trim(std::string_view(line).substr(colon + 1)));
  }
  if (body) req.body = std::string_view(*body);
  std::optional<SinkAdapter> adapter;
  if (stream) adapter.emplace(*stream);
  auto out = http::http_perform(req, peer_policy(limits), adapter ? &*adapter : nullptr);
  HttpReply reply;
  reply.status = out.reply.status;
  reply.headers = std::move(out.reply.headers);
  reply.body = std::move(out.reply.body);
  if (out.failure && out.failure->kind == http::HttpFailure::Kind::TooLarge)
    throw AppError::other("reply larger than " + std::to_string(limits.reply_cap) + " bytes");
  if (out.stopped) return reply;
  if (out.failure) throw AppError::other(out.failure->text);
  return reply;
}

std::string http_status_text(long status) { return "HTTP " + http::http_status_text(status); }

}  // namespace glimmerdeck::sync
