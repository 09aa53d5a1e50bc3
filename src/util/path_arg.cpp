#include "util/path_arg.h"

#include "core/error.h"

namespace glimmerdeck::util {

std::string normal_path(std::string_view text, const std::filesystem::path& base) {
  if (text.find('\0') != std::string_view::npos) throw AppError::invalid("path contains a NUL character");
  if (text.empty()) return {};
  std::filesystem::path p{std::string(text)};
  if (p.is_relative()) p = base / p;
  std::string out = p.lexically_normal().native();
  // lexically_normal keeps one trailing separator ("a/b/" and "a/b/." both
  // end in '/'); the stored form never does, except for the root itself.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string normal_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw AppError::invalid("path contains a NUL character");
  if (text.empty()) return {};
  return normal_path(text, std::filesystem::current_path());
}

std::filesystem::path absolute_normal(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace glimmerdeck::util
