#pragma once
// Data-parallel loop over indices on the shared task pool.
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace glimmerdeck::util {

// Runs `fn(i)` for every i in [0, n), one index per task. Isolated, so that a
// caller already inside a parallel region never has this thread pick up
// unrelated work while it waits. `fn` must not throw.
template <class Fn>
void parallel_each(std::size_t n, Fn&& fn) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
    });
  });
}

}  // namespace glimmerdeck::util
