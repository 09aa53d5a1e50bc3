// Beast parses the head and chunked bodies; a body of declared length is
// taken as it comes, without the parser's staging copy.
#include "lan/request_reader.h"

#include "lan/framing.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

// Beast's parser trips a false maybe-uninitialized report on boost::optional in g++ 12.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace glimmerdeck::lan {

namespace http = boost::beast::http;

namespace {
constexpr std::size_t kStage = 64 * 1024;
}

struct RequestReader::Impl {
  http::request_parser<http::buffer_body> parser;
  std::string pending;  // head bytes not yet parsed; after the head, body bytes that came with it
  std::optional<std::uint64_t> direct_left;  // a body of declared length: bytes still to come
  std::vector<char> stage;
  bool head_done = false;
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(kHeaderLimit);
  // Body caps are the server's, by route; the parser only de-chunks.
  impl_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::feed_head(std::string_view bytes) {
  auto& p = *impl_;
  if (!bytes.empty()) started_ = true;
  p.pending.append(bytes);
  boost::system::error_code ec;
  std::size_t used = p.parser.put(boost::asio::buffer(p.pending.data(), p.pending.size()), ec);
  if (ec == http::error::need_more) {
    // Beast only takes a head whole; a head that keeps growing past the
    // limit is refused here rather than parsed again and again.
    if (p.pending.size() > kHeaderLimit) return Step::Bad;
    p.pending.erase(0, used);
    return Step::NeedMore;
  }
  if (ec) return Step::Bad;
  if (p.parser.is_header_done()) {
    // A line that starts with a space or tab continues the one before
    // (obs-fold): the parser joins it, but a proxy in front may read it
    // otherwise, so such a head is refused rather than guessed at.
    const std::string_view head(p.pending.data(), used);
    if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos) return Step::Bad;
  }
  p.pending.erase(0, used);
  if (!p.parser.is_header_done()) return Step::NeedMore;
  const auto& msg = p.parser.get();
  HeadFraming framing;
  framing.version = msg.version();
  for (const auto& field : msg) {
    const std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::host) framing.hosts.push_back(value);
    if (field.name() == http::field::transfer_encoding) framing.transfer_encodings.push_back(value);
    if (field.name() == http::field::content_length) framing.content_lengths.push_back(value);
  }
  if (int status = framing_status(framing); status != 0) {
    bad_status_ = status;
    return Step::Bad;
  }
  p.head_done = true;
  if (!p.parser.chunked() && p.parser.content_length()) p.direct_left = *p.parser.content_length();
  return Step::Done;
}

RequestReader::Step RequestReader::head_cut_short() const { return started_ ? Step::Bad : Step::NeedMore; }

LanRequest RequestReader::request() const {
  const auto& msg = impl_->parser.get();
  LanRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return req;
}

std::optional<std::uint64_t> RequestReader::declared_length() const {
  auto len = impl_->parser.content_length();
  if (impl_->parser.chunked() || !len) return std::nullopt;
  return *len;
}

bool RequestReader::has_body() const {
  if (impl_->parser.chunked()) return true;
  auto len = impl_->parser.content_length();
  return len && *len > 0;
}

bool RequestReader::expects_continue() const {
  const auto& msg = impl_->parser.get();
  auto it = msg.find(http::field::expect);
  if (it == msg.end()) return false;
  std::string v(it->value());
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "100-continue";
}

RequestReader::Step RequestReader::feed_body(std::string_view bytes,
                                             const std::function<void(std::string_view)>& sink) {
  auto& p = *impl_;
  if (p.direct_left) {
    auto take = [&](std::string_view b) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), *p.direct_left));
      if (n > 0) sink(b.substr(0, n));
      *p.direct_left -= n;
    };
    if (!p.pending.empty()) {
      take(p.pending);
      std::string().swap(p.pending);
    }
    take(bytes);
    return *p.direct_left == 0 ? Step::Done : Step::NeedMore;
  }
  if (!p.parser.chunked()) return Step::Done;  // no body at all
  p.pending.append(bytes);
  if (p.stage.empty()) p.stage.resize(kStage);
  while (!p.parser.is_done()) {
    auto& body = p.parser.get().body();
    body.data = p.stage.data();
    body.size = p.stage.size();
    body.more = true;
    boost::system::error_code ec;
    std::size_t used = p.parser.put(boost::asio::buffer(p.pending.data(), p.pending.size()), ec);
    p.pending.erase(0, used);
    std::size_t got = p.stage.size() - body.size;
    if (got > 0) sink(std::string_view(p.stage.data(), got));
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) return Step::NeedMore;
    if (ec) return Step::Bad;
    if (used == 0 && got == 0 && !p.parser.is_done()) return Step::NeedMore;
  }
  return Step::Done;
}

}  // namespace glimmerdeck::lan
