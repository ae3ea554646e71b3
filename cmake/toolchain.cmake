# Compiler flags, cache and linker shared by every target.

add_compile_options(-Wall -Wextra -Wpedantic -pthread)
add_link_options(-pthread)

# Asio is compiled once (third_party/asio) and never header-only.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_REGEX
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  SPDLOG_FMT_EXTERNAL
  SPDLOG_COMPILED_LIB)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Base dir and no-hash-dir make a fresh clone in another folder hit the cache
  # that the last local build filled.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
