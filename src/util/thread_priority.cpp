#include "util/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// ---- lifting ------------------------------------------------------------------

struct Lift::Shared {
  // A stage of the work: threads call `take` (one step, thread safe) until
  // it answers false.
  struct Stage {
    std::function<bool()> take;
    bool exhausted = false;  // these two under m
    int inside = 0;          // lifted threads at work on it
  };
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> lifted{false};
  bool ended = false;
  Stage* stage = nullptr;  // the stage running now, if any
  std::vector<std::thread> threads;
};

struct LiftAccess {
  static Lift::Shared* of(Lift* lift) { return lift ? lift->shared_.get() : nullptr; }
};

namespace {

using Stage = Lift::Shared::Stage;

// A lifted thread works every stage of its Lift until the Lift ends.
void work_lifted(Lift::Shared& s) {
  std::unique_lock lock(s.m);
  for (;;) {
    s.cv.wait(lock, [&] { return s.ended || (s.stage && !s.stage->exhausted); });
    if (s.ended) return;
    Stage& stage = *s.stage;
    ++stage.inside;
    lock.unlock();
    while (stage.take()) {
    }
    lock.lock();
    stage.exhausted = true;
    --stage.inside;
    s.cv.notify_all();
  }
}

bool is_lifted(const Lift::Shared* s) { return s && s->lifted.load(); }

void begin_stage(Lift::Shared* s, Stage& stage) {
  if (!s) return;
  {
    std::lock_guard lock(s->m);
    s->stage = &stage;
  }
  s->cv.notify_all();
}

// The lowered threads have stopped: for good when nobody lifted the work
// (lift() sets the flag under the same lock, so they had nothing left), or
// because it was lifted, and then the lifted threads finish the stage.
void end_stage(Lift::Shared* s, Stage& stage) {
  if (!s) return;
  std::unique_lock lock(s->m);
  if (!s->lifted) stage.exhausted = true;
  s->cv.wait(lock, [&] { return stage.exhausted && stage.inside == 0; });
  s->stage = nullptr;
}

}  // namespace

Lift::Lift() : shared_(std::make_shared<Shared>()) {}

Lift::~Lift() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->m);
    shared_->ended = true;
    threads.swap(shared_->threads);
  }
  shared_->cv.notify_all();
  for (auto& t : threads) t.join();
}

void Lift::lift() {
  Shared& s = *shared_;
  std::lock_guard lock(s.m);
  if (s.lifted || s.ended) return;
  // Started here, the threads take this (waiting) thread's priority.
  try {
    for (unsigned t = 0, n = usable_cores(); t < n; ++t) s.threads.emplace_back(work_lifted, std::ref(s));
  } catch (const std::system_error&) {
    // Fewer lifted threads share the work.
  }
  if (s.threads.empty()) return;
  s.lifted = true;
  s.cv.notify_all();
}

bool Lift::lifted() const { return shared_->lifted.load(); }

void background_each(std::size_t n, const std::function<void(std::size_t)>& fn, std::stop_token stop, Lift* lift) {
  std::atomic<std::size_t> next{0};
  Stage stage{[&] {
    if (stop.stop_requested()) return false;
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return false;
    fn(i);
    return true;
  }};
  Lift::Shared* s = LiftAccess::of(lift);
  begin_stage(s, stage);
  auto run = [&] {
    while (!is_lifted(s) && stage.take()) {
    }
  };
  if (!is_lifted(s)) {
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
  end_stage(s, stage);
}

void background_steps(const std::function<bool()>& step, Lift& lift, std::stop_token stop) {
  std::mutex one_at_a_time;
  bool done = false;
  Stage stage{[&] {
    std::lock_guard lock(one_at_a_time);
    if (done || stop.stop_requested()) return false;
    done = !step();
    return !done;
  }};
  Lift::Shared* s = LiftAccess::of(&lift);
  begin_stage(s, stage);
  while (!is_lifted(s) && stage.take()) {
  }
  end_stage(s, stage);
}

}  // namespace glimmerdeck::util
