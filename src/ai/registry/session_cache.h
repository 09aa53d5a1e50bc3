#pragma once
// The process-wide cache of inference sessions: one session per model path,
// built on first use and kept until the process ends.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "ai/runtime/runtime.h"

namespace glimmerdeck::ai {

// One session behind a lock of its own. Whoever runs the session holds
// `lock` for the run and until it has read the outputs it needs; runs of
// one model are therefore serialised across the process.
struct SessionSlot {
  std::mutex lock;
  std::unique_ptr<runtime::Session> session;
};
using SharedSession = std::shared_ptr<SessionSlot>;

// A map from model path to session, behind one mutex held for lookup, load
// and insert. Keys compare as paths, exactly as given (letter case counts;
// two spellings of one file are two entries). Entries are never removed;
// failed loads are not cached, so a later call tries again.
class SessionCache {
 public:
  explicit SessionCache(runtime::Runtime& rt) : rt_(rt) {}
  // The cached session, or a new one. Throws AppError::other "session
  // builder: {}", "opt level: {}", "threads: {}" or "load model {}: {}".
  SharedSession get_or_load(const std::filesystem::path& model);
  std::size_t size() const;

 private:
  runtime::Runtime& rt_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, SharedSession> entries_;
};

// The process-wide cache over the process's runtime (created on first use).
SessionCache& session_cache();
SharedSession get_or_load_session(const std::filesystem::path& model);
// Whether the runtime can create a session builder; loads no model.
bool onnx_runtime_available();

}  // namespace glimmerdeck::ai
