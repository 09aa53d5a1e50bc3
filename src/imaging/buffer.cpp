/*
 * Populates the whole pages inside a large buffer with one madvise call whose result is ignored,
 * since a failure only leaves ordinary page faults.
 */
#include "imaging/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace glimmerdeck::imaging {

namespace {
// Below this the faults cost less than the call.
constexpr std::size_t kPrefaultMinBytes = std::size_t{4} << 20;
}  // namespace

void prefault_for_writing(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (!p || bytes < kPrefaultMinBytes) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Start rounds up and end rounds down, so only pages wholly inside the range are touched: with
  // 4096-byte pages, 5000 becomes 8192.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace glimmerdeck::imaging
