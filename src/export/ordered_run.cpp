/*
 * Runs produce on worker threads and consume on the calling thread in index order. Workers claim
 * indices from a shared counter and leave bytes or an exception in the item's slot; the caller
 * waits for each slot in turn. One mutex guards the slots, the counters and the stop flag.
 */
#include "export/ordered_run.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace glimmerdeck::exporting {

void run_in_order(std::size_t n, unsigned workers, std::size_t window, const Produce& produce,
                  const Consume& consume) {
  if (n == 0) return;
  // A window of 0 would let no item start, and the caller would wait forever.
  window = std::max<std::size_t>(1, window);
  workers = static_cast<unsigned>(std::clamp<std::size_t>(workers, 1, std::min(n, window)));

  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::exception_ptr failure;
    bool done = false;
  };
  std::vector<Slot> slots(n);
  std::mutex m;
  std::condition_variable work_cv;  // the window moved, or the run stops
  std::condition_variable done_cv;  // an item finished
  std::size_t next = 0;              // the next item to start
  std::size_t consumed = 0;          // items handed on so far
  bool stop = false;

  auto work = [&] {
    while (true) {
      std::size_t i = 0;
      {
        std::unique_lock lk(m);
        // With a window of 6, items 0 to 5 may start at once; item 6 waits until item 0 is
        // consumed.
        work_cv.wait(lk, [&] { return stop || next >= n || next < consumed + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      Slot result;
      try {
        result.bytes = produce(i);
      } catch (...) {
        // An exception leaving a thread would end the process, so it is kept for the caller, who
        // meets it only after consuming the earlier items.
        result.failure = std::current_exception();
      }
      {
        std::lock_guard lk(m);
        slots[i].bytes = std::move(result.bytes);
        slots[i].failure = result.failure;
        slots[i].done = true;
      }
      done_cv.notify_all();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  auto finish = [&] {
    {
      std::lock_guard lk(m);
      stop = true;
    }
    work_cv.notify_all();
    // Items already being produced run to their end; unclaimed ones are dropped.
    for (auto& t : threads) t.join();
  };
  try {
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> bytes;
      {
        std::unique_lock lk(m);
        done_cv.wait(lk, [&] { return slots[i].done; });
        if (slots[i].failure) std::rethrow_exception(slots[i].failure);
        bytes = std::move(slots[i].bytes);
      }
      // Called without the lock, so workers can go on while this output is handled.
      consume(i, std::move(bytes));
      {
        std::lock_guard lk(m);
        consumed = i + 1;
      }
      work_cv.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace glimmerdeck::exporting
