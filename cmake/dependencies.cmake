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
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(VIPSCPP REQUIRED vips-cpp)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
find_library(HPDF_LIBRARY hpdf REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)

# The large C libraries are not linked: programs link stubs of their
# functions instead (cmake/lazy_stubs.py, src/platform/lazy_load.cpp), and
# each library is opened on the first call into it. A start-up then maps a
# handful of libraries instead of a hundred and twenty. Code using them may
# call functions only: no data (vtables, type information, globals) of a lazy
# library can be linked. The regex library, whose headers name its encoding
# tables, stays linked.
set(GD_LAZY_TARGETS
  PkgConfig::VIPS PkgConfig::LIBZIP PkgConfig::QRENCODE
  PkgConfig::ARGON2 PkgConfig::ICU PkgConfig::LIBSECRET
  PkgConfig::LIBJPEG CURL::libcurl OpenSSL::Crypto PkgConfig::EXPAT PkgConfig::EXIV2)
# The C++ metadata library too, except in sanitizer builds: there the
# undefined-behaviour checks of virtual calls read its type information.
if(GLIMMERDECK_SANITIZE)
  set(GD_LINKED_EXIV2 ${EXIV2_LINK_LIBRARIES})
else()
  set(GD_LAZY_EXIV2_FILES ${EXIV2_LINK_LIBRARIES})
endif()
add_library(gd_lazy_headers INTERFACE)
foreach(target IN LISTS GD_LAZY_TARGETS)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(dirs)
    target_include_directories(gd_lazy_headers SYSTEM INTERFACE ${dirs})
  endif()
  if(options)
    target_compile_options(gd_lazy_headers INTERFACE ${options})
  endif()
endforeach()
get_target_property(GD_CURL_LIBRARY CURL::libcurl LOCATION)
get_target_property(GD_CRYPTO_LIBRARY OpenSSL::Crypto LOCATION)
set(GD_LAZY_LIBRARY_FILES
  ${VIPS_LINK_LIBRARIES} ${LIBZIP_LINK_LIBRARIES}
  ${QRENCODE_LINK_LIBRARIES} ${ARGON2_LINK_LIBRARIES}
  ${ICU_LINK_LIBRARIES} ${LIBSECRET_LINK_LIBRARIES} ${LIBJPEG_LINK_LIBRARIES} ${GD_CURL_LIBRARY} ${GD_CRYPTO_LIBRARY} ${EXPAT_LINK_LIBRARIES} ${GD_LAZY_EXIV2_FILES}
  ${HPDF_LIBRARY} ${GIF_LIBRARY})
list(REMOVE_DUPLICATES GD_LAZY_LIBRARY_FILES)
# Only shared libraries (pkg-config also names static system archives such as librt.a).
list(FILTER GD_LAZY_LIBRARY_FILES INCLUDE REGEX "\\.so$")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(GD_LAZY_STUBS ${CMAKE_BINARY_DIR}/lazy_stubs.S)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${GD_LAZY_STUBS} ${GD_LAZY_LIBRARY_FILES}
  RESULT_VARIABLE GD_LAZY_RESULT)
if(NOT GD_LAZY_RESULT EQUAL 0)
  message(FATAL_ERROR "writing the lazy-loading stubs failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py)

add_library(gd_deps INTERFACE)
target_link_libraries(gd_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog TBB::tbb
  Boost::headers PkgConfig::SQLITE3 gd_lazy_headers
  PkgConfig::ONIG PkgConfig::RE2 ZLIB::ZLIB ${GD_LINKED_EXIV2}
  Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(gd_deps INTERFACE SPDLOG_FMT_EXTERNAL)

# Tests and benchmarks draw and read their fixtures with the C++ interfaces of
# the image and metadata libraries, whose classes need the libraries linked;
# the program's own code still reaches them through the stubs (hidden, so
# they never stand in for the libraries' own calls).
add_library(gd_fixture_deps INTERFACE)
target_link_libraries(gd_fixture_deps INTERFACE ${VIPSCPP_LINK_LIBRARIES} ${EXIV2_LINK_LIBRARIES})
