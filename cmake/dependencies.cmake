# Third-party libraries, all from Debian 12 packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(TBB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
find_library(HPDF_LIBRARY hpdf REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)

add_library(gd_deps INTERFACE)
target_link_libraries(gd_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog TBB::tbb CURL::libcurl
  OpenSSL::SSL OpenSSL::Crypto Boost::headers
  PkgConfig::SQLITE3 PkgConfig::VIPS PkgConfig::EXIV2 PkgConfig::EXPAT PkgConfig::LIBZIP
  PkgConfig::QRENCODE PkgConfig::ARGON2 PkgConfig::ONIG PkgConfig::RE2 PkgConfig::ICU
  PkgConfig::LIBSECRET PkgConfig::LIBJPEG ZLIB::ZLIB ${HPDF_LIBRARY} ${GIF_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(gd_deps INTERFACE SPDLOG_FMT_EXTERNAL)
