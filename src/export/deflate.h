#pragma once
// Raw Deflate (zlib, level 6) of a byte range in parallel pieces. Each piece
// is its own Deflate stream primed with the 32 KiB before it, ended with a
// sync flush (the last one with the final block), so the pieces written one
// after another form a single Deflate stream that any inflater reads.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace glimmerdeck::exporting {

inline constexpr int kDeflateLevel = 6;
// Size of one piece of input compressed by one task.
inline constexpr std::size_t kDeflatePiece = std::size_t{1} << 20;

struct DeflateTotals {
  std::uint32_t crc32 = 0;
  std::uint64_t in_bytes = 0;
  std::uint64_t out_bytes = 0;
};

// Fills `len` bytes at `offset` of the input; answers where they are (in
// `scratch`, which holds `len` bytes, or elsewhere). Throws when the bytes
// cannot all be had. Called from several threads at once.
using DeflateRead = std::function<const unsigned char*(std::uint64_t offset, std::size_t len, unsigned char* scratch)>;
// Takes the compressed bytes in order, from one thread at a time.
using DeflateSink = std::function<void(const unsigned char* data, std::size_t len)>;

// Compresses the input's `size` bytes. Exceptions of `read` and `sink` stop
// the work and propagate; std::runtime_error when zlib itself fails.
DeflateTotals deflate_pieces(std::uint64_t size, const DeflateRead& read, const DeflateSink& sink);

}  // namespace glimmerdeck::exporting
