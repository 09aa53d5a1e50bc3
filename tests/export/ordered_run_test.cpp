// The export's parallel run with in-order hand-over: order, the bounded
// window behind a slow item, and what a failure leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "export/ordered_run.h"

namespace glimmerdeck::exporting {
namespace {

// The payload is the index cut to one byte, which lets the consumer check that the bytes it gets
// belong to the item it is told about.
std::vector<std::uint8_t> bytes_for(std::size_t i) { return {static_cast<std::uint8_t>(i)}; }

TEST(OrderedRun, ASlowItemHoldsOnlyTheHandOversBehindIt) {
  constexpr std::size_t n = 40, window = 8;
  std::mutex m;
  std::condition_variable cv;
  std::size_t started_after_first = 0;
  bool release = false;
  std::atomic<std::size_t> highest{0};
  std::vector<std::size_t> order;
  run_in_order(
      n, 3, window,
      [&](std::size_t i) {
        std::size_t seen = highest.load();
        // Raises the shared maximum. A failed exchange reloads seen, so the loop ends once this
        // index is stored or another worker has stored a higher one.
        while (i > seen && !highest.compare_exchange_weak(seen, i)) {
        }
        std::unique_lock lk(m);
        if (i == 0) {
          // Item 0 is slow: the other workers must fill the window meanwhile.
          EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return started_after_first == window - 1; }));
          // Each item raises highest before it takes the lock, so once items 1 to 7 are counted it
          // is at least 7. An 8 here would mean an item started while item 0 still held the
          // window.
          EXPECT_EQ(highest.load(), window - 1) << "nothing starts beyond the window";
          release = true;
          cv.notify_all();
        } else if (i < window) {
          ++started_after_first;
          cv.notify_all();
        }
        return bytes_for(i);
      },
      [&](std::size_t i, std::vector<std::uint8_t>&& b) {
        EXPECT_EQ(b, bytes_for(i));
        // No lock guards order, so the test relies on hand-overs that never overlap.
        order.push_back(i);
      });
  // Stops here on a wrong count, because the loop below indexes up to n.
  ASSERT_EQ(order.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(release);
}

TEST(OrderedRun, AFailureStopsAfterTheItemsBeforeIt) {
  // The same item fails once while being produced and once while being consumed. Both must leave
  // the same items handed over.
  for (bool in_consume : {false, true}) {
    std::vector<std::size_t> consumed;
    std::atomic<std::size_t> produced_max{0};
    auto run = [&] {
      run_in_order(
          100, 4, 6,
          [&](std::size_t i) {
            std::size_t seen = produced_max.load();
            while (i > seen && !produced_max.compare_exchange_weak(seen, i)) {
            }
            if (!in_consume && i == 5) throw std::runtime_error("bad photo");
            return bytes_for(i);
          },
          [&](std::size_t i, std::vector<std::uint8_t>&&) {
            if (in_consume && i == 5) throw std::runtime_error("disk full");
            consumed.push_back(i);
          });
    };
    EXPECT_THROW(run(), std::runtime_error) << in_consume;
    EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << in_consume;
    // Items 0 to 4 are gone and 5 is next, so a window of 6 reaches from 5 to 10, and 11 must not
    // start.
    EXPECT_LT(produced_max.load(), 5u + 6u) << "no item beyond the window of the failing one starts";
  }
  // Nothing to do, and one worker asked for more than there are items.
  run_in_order(0, 4, 4, [](std::size_t) -> std::vector<std::uint8_t> { throw std::logic_error("none"); },
               [](std::size_t, std::vector<std::uint8_t>&&) {});
  std::vector<std::size_t> seen;
  // Sixteen workers for two items, with a window of one that leaves no room to run ahead.
  run_in_order(
      2, 16, 1, bytes_for, [&](std::size_t i, std::vector<std::uint8_t>&&) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace glimmerdeck::exporting
