// The request records and the helpers routes read bodies with.
#include <cctype>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "lan/body_spool.h"
#include "lan/lan_http.h"

namespace glimmerdeck::lan {

// Names compare without regard to case and the first match wins. A header sent with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> LanRequest::header(std::string_view name) const {
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& h : headers)
    if (lower_eq(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> read_whole_body(LanRequest& req, std::uint64_t cap) {
  auto bytes = read_body_bytes(req, cap);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

// Gathers the body in one buffer that grows when needed. A request without a body gives empty
// bytes; nullopt means over the cap or a failed read. `on_piece` runs as bytes arrive, so it may
// have seen part of a body that is then refused.
std::optional<BodyBytes> read_body_bytes(LanRequest& req, std::uint64_t cap,
                                         const std::function<void(std::string_view)>& on_piece) {
  BodyBytes out;
  if (!req.body) return out;
  auto declared = req.body->declared_length();
  if (declared && *declared > cap) return std::nullopt;
  std::size_t capacity = static_cast<std::size_t>(declared ? *declared : std::min<std::uint64_t>(cap, 64 * 1024));
  out.data = std::make_unique_for_overwrite<char[]>(capacity);
  try {
    for (;;) {
      if (out.size == capacity) {
        // Full (the declared length reached, or a body of unknown length):
        // one byte more shows whether the body goes on.
        char probe;
        if (req.body->read_some(&probe, 1) == 0) break;
        if (out.size + 1 > cap) return std::nullopt;
        // Doubles, to at least 64 KiB and at most the cap. With no declared length and a cap of
        // 100 KiB, the buffer goes from 64 to 100 KiB. Since out.size + 1 is within the cap here,
        // the new buffer has room for the probe byte.
        capacity = static_cast<std::size_t>(
            std::min<std::uint64_t>(cap, std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(capacity), 64 * 1024)));
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(grown.get(), out.data.get(), out.size);
        out.data = std::move(grown);
        // The probe byte belongs to the body, so it is stored and reported like any other piece.
        out.data[out.size] = probe;
        if (on_piece) on_piece(std::string_view(&out.data[out.size], 1));
        ++out.size;
        continue;
      }
      std::size_t n = req.body->read_some(out.data.get() + out.size, capacity - out.size);
      if (n == 0) break;
      if (on_piece) on_piece(std::string_view(out.data.get() + out.size, n));
      out.size += n;
    }
  } catch (const AppError&) {
    return std::nullopt;
  }
  return out;
}

std::shared_ptr<const SpooledBody> spooled_body(LanRequest& req, std::uint64_t cap,
                                                const std::filesystem::path& spool_dir,
                                                const std::function<void(std::string_view)>& on_piece) {
  if (auto* own = dynamic_cast<BodySpool*>(req.body); own && own->spooled()) {
    // The server's own, shared: it lives as long as the caller keeps it.
    if (own->size() > cap) return nullptr;
    // Shares ownership with the existing spool instead of copying it; shared_from_this needs that
    // spool to be held by a shared_ptr already. `on_piece` is not called on this path.
    return std::shared_ptr<const SpooledBody>(own->shared_from_this(), own);
  }
  // The new spool is given `on_piece` itself, which is why the loop below does not call it.
  auto copy = std::make_shared<BodySpool>(req.body ? req.body->declared_length() : std::optional<std::uint64_t>(0),
                                          spool_dir, on_piece);
  if (!req.body) {
    copy->finish();
    return copy;
  }
  auto declared = req.body->declared_length();
  if (declared && *declared > cap) return nullptr;
  try {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      std::size_t n = req.body->read_some(buf.data(), buf.size());
      if (n == 0) break;
      // Checked before the append, so the copy stays within the cap: at 300 KiB, a first piece of
      // 256 KiB is kept and a second of 100 KiB refuses the body.
      if (copy->size() + n > cap) return nullptr;
      copy->append(std::string_view(buf.data(), n));
    }
  } catch (const AppError&) {
    return nullptr;
  }
  copy->finish();
  return copy;
}

}  // namespace glimmerdeck::lan
