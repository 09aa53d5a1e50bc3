#include "core/models_dir.h"

#include <mutex>

namespace glimmerdeck::core {

namespace {
std::once_flag g_once;
std::optional<std::filesystem::path> g_dir;
}  // namespace

void set_models_dir_once(std::optional<std::filesystem::path> dir) {
  std::call_once(g_once, [&] { g_dir = std::move(dir); });
}

std::optional<std::filesystem::path> models_dir_global() { return g_dir; }

}  // namespace glimmerdeck::core
