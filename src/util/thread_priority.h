#pragma once
// Priorities of background threads. Work nobody waits for (the start-up
// index build, the AI worker, folder scans, thumbnail batches) gives way to
// the commands a person waits for. Linux keeps the nice value per thread,
// and a thread started later inherits its creator's; an unprivileged thread
// cannot raise it again (nor leave SCHED_IDLE), so only threads that do
// background work for the rest of their life lower it.
//
// Background work that a command may come to wait for (a search waiting for
// the index build) is run through a Lift: the waiter lifts it, and what is
// left of the work then runs on threads the waiter starts, which take the
// waiter's own priority; the lowered threads stop after the step they are in.
// Those threads end with the work, so nothing stays raised: no privilege is
// needed, only a waiter at normal priority.
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace glimmerdeck::util {

// Lowers the calling thread's priority to the nice value of background work
// (10); a thread already lower is left as it is. Failures are ignored.
void lower_thread_priority();

// Starts the threads of the shared task pool from the calling thread. The
// pool starts its threads when work first asks for them, and a thread takes
// the priority of the thread that starts it: started from a lowered thread,
// they would serve every command at that priority for good. Call it once,
// early, from a thread at normal priority; it waits at most a few
// milliseconds for the threads to come up.
void start_shared_pool_threads();

// One piece of background work that a waiter may lift to its own priority,
// for as long as the work lasts. The work's owner keeps the Lift for the
// work's whole life and runs each stage through background_each or
// background_steps with it; destroying it (after the last stage) ends the
// lifted threads. lift() may be called from any thread, any number of
// times, while the Lift exists.
class Lift {
 public:
  Lift();
  ~Lift();
  Lift(const Lift&) = delete;
  Lift& operator=(const Lift&) = delete;

  // Called by a thread about to wait for the work: from now on every stage
  // runs on as many threads as the usable cores, started here with this
  // thread's priority. Returns at once; later calls do nothing. If no
  // thread can be started, the work goes on as it was.
  void lift();
  bool lifted() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  friend struct LiftAccess;
};

// Runs fn(i) for every i in [0, n) on threads of its own, as many as the
// usable cores, at background priority (the shared task pool's threads also
// serve commands, and would keep a lowered priority for good). The caller
// only waits. Once `stop` is asked no new index is started. With a `lift`
// that is lifted (before or during the run), the indices left run on the
// lifted threads instead. `fn` must not throw; if no thread can be started,
// the caller runs every index itself.
void background_each(std::size_t n, const std::function<void(std::size_t)>& fn, std::stop_token stop = {},
                     Lift* lift = nullptr);

// Calls step() until it answers false (or `stop` is asked), one call at a
// time, each call seeing what the previous one did: on the calling thread,
// at its priority, until `lift` is lifted, and then on a lifted thread. For
// serial work (walking a statement's rows) a waiter can lift all the same;
// `step` must not throw and must not depend on the thread it runs on.
void background_steps(const std::function<bool()>& step, Lift& lift, std::stop_token stop = {});

}  // namespace glimmerdeck::util
