# Every dependency is installed by scripts/install-deps.sh; nothing is fetched here.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(mimalloc REQUIRED)

if(TOLVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TOLVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Image checks: libwebp for WebP; stb_image (header, compiled into one source) for the rest.
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
# Vision image decoding and encoding: libpng, libjpeg-turbo, giflib (libwebp above).
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
find_package(SQLite3 REQUIRED)

# Static archives where Debian ships them and no shared library we load uses
# the same library: each shared object is mapped and relocated at every start
# of the core, an archive's code is simply part of the program.
find_library(HADREL_SQLITE3_ARCHIVE NAMES libsqlite3.a)
if(HADREL_SQLITE3_ARCHIVE)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION "${HADREL_SQLITE3_ARCHIVE}"
    INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS};Threads::Threads")
endif()
find_library(HADREL_RE2_ARCHIVE NAMES libre2.a)
if(HADREL_RE2_ARCHIVE)
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${HADREL_RE2_ARCHIVE};Threads::Threads")
endif()
