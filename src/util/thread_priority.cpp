#include "util/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "util/cores.h"

namespace glimmerdeck::util {
namespace {

constexpr int kBackgroundNice = 10;

// setpriority with PRIO_PROCESS and a thread id acts on that thread alone.
id_t this_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

void lower_nice_to(int value) {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, this_thread_id());
  if (errno != 0 || now >= value) return;
  ::setpriority(PRIO_PROCESS, this_thread_id(), value);
}

}  // namespace

void lower_thread_priority() { lower_nice_to(kBackgroundNice); }

void start_shared_pool_threads() {
  const int want = tbb::this_task_arena::max_concurrency();
  if (want <= 1) return;
  // One task per thread, each waiting for the others to arrive, so that the
  // pool has to bring every thread up to run them.
  std::atomic<int> arrived{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  tbb::parallel_for(
      tbb::blocked_range<int>(0, want, 1),
      [&](const tbb::blocked_range<int>&) {
        arrived.fetch_add(1);
        while (arrived.load() < want && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      },
      tbb::simple_partitioner());
}

void background_each(std::size_t n, const std::function<void(std::size_t)>& fn, std::stop_token stop) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  const std::size_t wanted = std::min<std::size_t>(usable_cores(), n);
  std::vector<std::thread> threads;
  try {
    for (std::size_t t = 0; t < wanted; ++t)
      threads.emplace_back([&] {
        lower_thread_priority();
        run();
      });
  } catch (const std::system_error&) {
    // Fewer threads than planned share the work.
  }
  if (threads.empty()) run();
  for (auto& t : threads) t.join();
}

}  // namespace glimmerdeck::util
