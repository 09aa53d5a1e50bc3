/*
 * Builds the texts of AppError: the prefix for a kind, the printed form put together once at
 * construction, and a debug form. Helpers turn errno values, XML reader failures and shell
 * failures into the same type, so callers handle one error shape.
 */
#include "core/error.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace glimmerdeck {

std::string_view app_error_prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Db: return "Database error: ";
    case AppError::Kind::Io: return "IO error: ";
    case AppError::Kind::Image: return "Image error: ";
    case AppError::Kind::Exif: return "EXIF error: ";
    case AppError::Kind::Json: return "JSON error: ";
    case AppError::Kind::Invalid: return "Invalid input: ";
    case AppError::Kind::NotFound: return "Not found: ";
    case AppError::Kind::Auth: return "Auth error: ";
    case AppError::Kind::Other: return "Other: ";
  }
  // Reached only by a value outside the enumeration, since the switch covers the named kinds.
  return "Other: ";
}

// printed_ reads text_ after the move, which works because members are initialised in declaration
// order and text_ is declared before printed_.
AppError::AppError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), printed_(std::string(app_error_prefix(kind)) + text_) {}

AppError AppError::from_errno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  // With errno 2 and context "open a", Linux prints "IO error: open a: No such file or directory
  // (os error 2)".
  if (!context.empty()) text = std::string(context) + ": " + text;
  return io(std::move(text));
}

std::string format_app_error(const AppError& e) { return e.printed(); }

std::string app_error_debug(const AppError& e) {
  // Indexed by the numeric kind, so the names must keep the order of AppError::Kind.
  static constexpr const char* kNames[] = {"Db", "Io", "Image", "Exif", "Json",
                                           "Invalid", "NotFound", "Auth", "Other"};
  // Dumping as JSON adds the quotes and escapes; the replace handler keeps invalid UTF-8 from
  // throwing here.
  return std::string(kNames[static_cast<int>(e.kind())]) + "(" +
         nlohmann::json(e.text()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

AppError convert_xml_error(std::string_view reader_text) {
  return AppError::other("xml: " + std::string(reader_text));
}

AppError convert_framework_error(std::string_view text) {
  return AppError::other("shell: " + std::string(text));
}

}  // namespace glimmerdeck
