#include "commands/registry.h"

#include <map>
#include <string>

#include "core/error.h"
#include "commands/catalogue.h"

namespace glimmerdeck::commands {

struct Registry::Impl {
  std::map<std::string, Handler, std::less<>> handlers;
};

void Registry::add(std::string_view name, Handler handler) {
  // A name outside the catalogue could never be called; refuse it so a typo
  // stops the program at start-up instead of hiding a command.
  if (!find_command(name)) throw AppError::other("command not in the catalogue: " + std::string(name));
  if (!impl_) impl_ = std::make_shared<Impl>();
  auto [it, inserted] = impl_->handlers.emplace(std::string(name), std::move(handler));
  if (!inserted) throw AppError::other("command registered twice: " + std::string(name));
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  if (!impl_) return out;
  for (const auto& [name, handler] : impl_->handlers) out.push_back(name);
  return out;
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
