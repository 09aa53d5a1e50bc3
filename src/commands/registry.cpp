#include "commands/registry.h"

#include <map>
#include <string>

#include "app/error.h"

namespace glimmerdeck::commands {

struct Registry::Impl {
  std::map<std::string, Handler, std::less<>> handlers;
};

void Registry::add(std::string_view name, Handler handler) {
  if (!impl_) impl_ = std::make_shared<Impl>();
  auto [it, inserted] = impl_->handlers.emplace(std::string(name), std::move(handler));
  if (!inserted) throw AppError::other("command registered twice: " + std::string(name));
}

const Handler* Registry::find(std::string_view name) const {
  if (!impl_) return nullptr;
  auto it = impl_->handlers.find(name);
  return it == impl_->handlers.end() ? nullptr : &it->second;
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace glimmerdeck::commands
