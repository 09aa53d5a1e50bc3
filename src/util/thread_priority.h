#pragma once
// Priorities of background threads. Work nobody waits for (the start-up
// index build, the AI worker, folder scans, thumbnail batches) gives way to
// the commands a person waits for. Linux keeps the nice value per thread,
// and a thread started later inherits its creator's; an unprivileged thread
// cannot raise it again, so only threads that do background work for the
// rest of their life lower it.
#include <cstddef>
#include <functional>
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

// Runs fn(i) for every i in [0, n) on threads of its own, as many as the
// usable cores, at background priority (the shared task pool's threads also
// serve commands, and would keep a lowered priority for good). The caller
// only waits. Once `stop` is asked no new index is started. `fn` must not
// throw; if no thread can be started, the caller runs every index itself.
void background_each(std::size_t n, const std::function<void(std::size_t)>& fn, std::stop_token stop = {});

}  // namespace glimmerdeck::util
