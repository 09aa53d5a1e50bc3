#pragma once
// The program's single error type. Every fallible operation throws AppError;
// the command layer answers its printed form as a JSON string.
#include <stdexcept>
#include <string>
#include <string_view>

namespace glimmerdeck {

class AppError : public std::exception {
 public:
  enum class Kind { Db, Io, Image, Exif, Json, Invalid, NotFound, Auth, Other };

  AppError(Kind kind, std::string text);

  static AppError db(std::string text) { return {Kind::Db, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError image(std::string text) { return {Kind::Image, std::move(text)}; }
  static AppError exif(std::string text) { return {Kind::Exif, std::move(text)}; }
  static AppError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static AppError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // An errno value as an Io error, with the system's own text.
  static AppError from_errno(int err, std::string_view context = {});

  Kind kind() const noexcept { return kind_; }
  // The payload text, without the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  // The printed form: the kind's prefix followed by the text.
  const std::string& printed() const noexcept { return printed_; }
  const char* what() const noexcept override { return printed_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
  std::string printed_;
};

// "Database error: ", "IO error: ", ... "Other: ".
std::string_view app_error_prefix(AppError::Kind kind);
std::string format_app_error(const AppError& e);
// Debug form: NotFound("x").
std::string app_error_debug(const AppError& e);
// XML reader failures print as "Other: xml: {}".
AppError convert_xml_error(std::string_view reader_text);
// Shell (desktop framework stand-in) failures print as "Other: shell: {}".
AppError convert_framework_error(std::string_view text);

// The text of a single-row read that found nothing.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

}  // namespace glimmerdeck
