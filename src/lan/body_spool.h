#pragma once
// A request body as the server gathers it while it arrives: in memory while
// small, then in an unnamed temporary file, so that no body is ever held
// whole in memory however large its cap. Handlers read it once it is whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan/lan_http.h"

namespace glimmerdeck::lan {

// Bodies up to this size stay in memory.
inline constexpr std::size_t kMemoryBodyMax = 64 * 1024;

// Always held by a shared_ptr (make_shared), so that spooled_body can share it.
class BodySpool final : public RequestBody, public SpooledBody, public std::enable_shared_from_this<BodySpool> {
 public:
  // `dir`: where a file is made once the body outgrows memory (empty: the
  // temporary folder). `on_piece` sees every appended piece.
  BodySpool(std::optional<std::uint64_t> declared, std::filesystem::path dir,
            std::function<void(std::string_view)> on_piece = {});
  ~BodySpool() override;
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Adds the next bytes. Throws AppError Io when the file cannot be made or
  // written.
  void append(std::string_view piece);
  // Every byte has arrived.
  void finish() { complete_ = true; }
  // The body will not be whole (cut short, over its cap, unreadable): the
  // handler's reads throw AppError Io with `why`.
  void fail(std::string why) { failure_ = std::move(why); }
  bool failed() const { return failure_.has_value(); }

  // RequestBody
  std::size_t read_some(char* out, std::size_t size) override;
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  const SpooledBody* spooled() const override { return complete_ && !failure_ ? this : nullptr; }
  // SpooledBody
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(char* out, std::size_t n, std::uint64_t offset) const override;

 private:
  void open_file();

  std::optional<std::uint64_t> declared_;
  std::filesystem::path dir_;
  std::function<void(std::string_view)> on_piece_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t cursor_ = 0;
  bool complete_ = false;
  std::optional<std::string> failure_;
};

}  // namespace glimmerdeck::lan
