#include "ai/registry/session_cache.h"

#include "file_safety/input_file.h"

namespace glimmerdeck::ai {

SharedSession SessionCache::get_or_load(const std::filesystem::path& model) {
  // Held through the load: a second caller for the same new model waits and
  // then finds the entry, so every model loads once.
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(model); it != entries_.end()) return it->second;
  // Read through the opener, once: a FIFO there cannot hang the caller, a
  // link to the library database is refused before it is opened, and the
  // runtime builds the session from the very bytes that were checked.
  const std::string bytes = file_safety::open_input(model, "the model").read_all();
  auto slot = std::make_shared<SessionSlot>();
  slot->session = rt_.load_session_from_memory(bytes, model.string());
  entries_.emplace(model, slot);
  return slot;
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SessionCache& session_cache() {
  // Never destroyed: worker threads may hold sessions until the process ends.
  static SessionCache* cache = new SessionCache(runtime::Runtime::process());
  return *cache;
}

SharedSession get_or_load_session(const std::filesystem::path& model) { return session_cache().get_or_load(model); }

bool onnx_runtime_available() { return runtime::Runtime::process().available(); }

}  // namespace glimmerdeck::ai
