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
