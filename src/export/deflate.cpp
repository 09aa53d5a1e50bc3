/*
 * Compresses an input of known size into one raw deflate stream, working on fixed-size pieces in
 * parallel. Each piece is primed with the bytes before it and ends on a byte boundary, so the
 * outputs can simply be joined. A pipeline numbers the pieces in order, compresses them on several
 * threads, and passes them to the sink in order again while totals and the checksum are combined.
 * Compressors are kept per thread and piece buffers are recycled.
 */
#include "export/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

namespace glimmerdeck::exporting {
namespace {

constexpr std::size_t kWindow = 32768;  // Deflate's back-reference reach

// A byte buffer that is not zero-filled when it grows.
struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // Keeps only the first `size` bytes and leaves `size` itself unchanged; capacity never shrinks,
  // so reused buffers soon stop allocating.
  void grow_to(std::size_t n) {
    if (n <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(n);
    if (size != 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
  }
};

// One zlib compressor and input buffer, reused by a thread for its pieces.
class Worker {
 public:
  Worker() {
    // Negative window bits select raw deflate with a 32 KiB window and no header or trailer, which
    // would otherwise appear in the middle of the joined stream.
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflate: cannot start the compressor");
  }
  ~Worker() { deflateEnd(&z_); }
  // zlib's internal state points back to its z_stream, so a worker must stay at one address and
  // have one owner.
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Bytes scratch;

  // Compresses `len` bytes at `in`, after priming with the `dict` bytes
  // before them, into `out` (its size set to what was produced).
  void compress(const unsigned char* in, std::size_t dict, std::size_t len, bool last, Bytes& out) {
    // Resetting drops the previous piece's history, so the output does not depend on which thread
    // took which pieces. It has to come before the dictionary is set.
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("deflate: reset failed");
    if (dict != 0 && deflateSetDictionary(&z_, in, static_cast<uInt>(dict)) != Z_OK)
      throw std::runtime_error("deflate: dictionary refused");
    out.size = 0;
    out.grow_to(deflateBound(&z_, len) + 64);
    z_.next_in = const_cast<Bytef*>(in + dict);
    z_.avail_in = static_cast<uInt>(len);
    for (;;) {
      if (out.size == out.capacity) out.grow_to(out.capacity * 2);
      z_.next_out = out.data.get() + out.size;
      z_.avail_out = static_cast<uInt>(out.capacity - out.size);
      // A sync flush ends on a byte boundary without marking a final block, so the next piece can
      // follow directly; only the last piece closes the stream.
      const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      out.size = out.capacity - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only says that no progress was possible, as when the previous call filled the
      // buffer exactly as the flush ended.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate: compression failed");
      if (!last && z_.avail_in == 0 && z_.avail_out != 0) break;  // the flush is complete
    }
  }

 private:
  z_stream z_{};
};

struct Piece {
  std::uint64_t index = 0;
  std::size_t in_len = 0;
  std::uint32_t crc = 0;
  Bytes out;
};

}  // namespace

DeflateTotals deflate_pieces(std::uint64_t size, const DeflateRead& read, const DeflateSink& sink) {
  // Rounds up, so one byte past two full pieces makes three. Empty input still gets one piece,
  // because a valid stream needs its final block.
  const std::uint64_t pieces = size == 0 ? 1 : (size + kDeflatePiece - 1) / kDeflatePiece;
  DeflateTotals totals;
  tbb::enumerable_thread_specific<std::unique_ptr<Worker>> workers;

  // Runs on several threads at once and touches only its own piece and the thread's worker, so
  // `read` must allow concurrent calls.
  auto compress = [&](Piece& p) {
    auto& w = workers.local();
    if (!w) w = std::make_unique<Worker>();
    const std::uint64_t start = p.index * kDeflatePiece;
    p.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflatePiece, size - start));
    const std::size_t dict = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, start));
    w->scratch.grow_to(dict + p.in_len);
    // `read` returns where the bytes are, which need not be the scratch buffer; they must stay
    // valid until compression is done.
    const unsigned char* in = read(start - dict, dict + p.in_len, w->scratch.data.get());
    // Skips the dictionary bytes, which the preceding piece has already counted.
    p.crc = static_cast<std::uint32_t>(crc32(0L, in + dict, static_cast<uInt>(p.in_len)));
    w->compress(in, dict, p.in_len, p.index + 1 == pieces, p.out);
  };
  // Must run one piece at a time in index order: combining checksums depends on order, and the
  // totals have no lock.
  auto take = [&](const Piece& p) {
    sink(p.out.data.get(), p.out.size);
    totals.crc32 = static_cast<std::uint32_t>(crc32_combine(totals.crc32, p.crc, static_cast<z_off_t>(p.in_len)));
    totals.in_bytes += p.in_len;
    totals.out_bytes += p.out.size;
  };

  if (pieces == 1) {
    Piece p;
    compress(p);
    take(p);
    return totals;
  }
  std::uint64_t next = 0;
  // Pieces (and their buffers) are reused once written.
  std::mutex pool_mutex;
  std::vector<std::shared_ptr<Piece>> pool;
  // Limits the pieces in flight, and so the memory held: 8 threads allow 16.
  const auto tokens = static_cast<std::size_t>(2 * std::max(1, tbb::this_task_arena::max_concurrency()));
  // Keeps the calling thread from picking up unrelated outer tasks while it waits for the
  // pipeline.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::shared_ptr<Piece>>(tbb::filter_mode::serial_in_order,
                                                       [&](tbb::flow_control& fc) -> std::shared_ptr<Piece> {
                                                         if (next == pieces) {
                                                           fc.stop();
                                                           return nullptr;
                                                         }
                                                         std::shared_ptr<Piece> p;
                                                         {
                                                           // The first and last filters are each serial but can
                                                           // overlap one another, so the pool needs the lock
                                                           // while `next` does not.
                                                           std::lock_guard lock(pool_mutex);
                                                           if (!pool.empty()) {
                                                             p = std::move(pool.back());
                                                             pool.pop_back();
                                                           }
                                                         }
                                                         if (!p) p = std::make_shared<Piece>();
                                                         p->index = next++;
                                                         return p;
                                                       }) &
            tbb::make_filter<std::shared_ptr<Piece>, std::shared_ptr<Piece>>(tbb::filter_mode::parallel,
                                                                             [&](std::shared_ptr<Piece> p) {
                                                                               compress(*p);
                                                                               return p;
                                                                             }) &
            tbb::make_filter<std::shared_ptr<Piece>, void>(tbb::filter_mode::serial_in_order,
                                                           [&](std::shared_ptr<Piece> p) {
                                                             // The sink must finish before the piece returns to
                                                             // the pool, where it may be reused at once. Locking
                                                             // only afterwards keeps a slow write from holding up
                                                             // the first filter.
                                                             take(*p);
                                                             std::lock_guard lock(pool_mutex);
                                                             pool.push_back(std::move(p));
                                                           }));
  });
  return totals;
}

}  // namespace glimmerdeck::exporting
