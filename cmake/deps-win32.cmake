# Dependencies of the Windows lane (MinGW-w64, see cmake/mingw-w64.cmake).
#
# Libraries that need compiling (SQLite, the Brotli decoder, GoogleTest) are
# compiled from Debian's sources once per machine into a cache outside the
# tree, keyed by source version, compiler and flags: a fresh clone then only
# links them. scripts/setup-windows fetches the SQLite and Brotli sources into
# that cache; GoogleTest's comes from the googletest package.
#
# Header-only libraries come from Debian's own headers through a folder of
# links to just their folders: MinGW must never see /usr/include as a whole.

set(_default_cache "$ENV{OSTREL_WIN_CACHE}")
if(NOT _default_cache)
  set(_default_cache /var/cache/ostrel-win)
endif()
set(OSTREL_WIN_CACHE "${_default_cache}" CACHE PATH
    "Folder holding the Windows builds of SQLite, Brotli, cpp-httplib and GoogleTest")

# ostrel_cached_archive(<var> NAME <name> VERSION <version> LANGUAGE C|CXX
#                       SOURCES <file>... FLAGS <flag>...)
# Sets <var> to a static library built from SOURCES with FLAGS, compiling it
# only when the cache has no archive for this name, version, compiler and
# flags yet. A half-written archive is never seen: it is built under a
# temporary name and renamed into place.
function(ostrel_cached_archive out)
  cmake_parse_arguments(A "" "NAME;VERSION;LANGUAGE" "SOURCES;FLAGS" ${ARGN})
  set(compiler "${CMAKE_${A_LANGUAGE}_COMPILER}")
  # A source package update that keeps its version number still changes the
  # files' times.
  set(stamps "")
  foreach(src IN LISTS A_SOURCES)
    file(TIMESTAMP "${src}" stamp "%s" UTC)
    list(APPEND stamps "${stamp}")
  endforeach()
  string(SHA1 key "${compiler};${CMAKE_${A_LANGUAGE}_COMPILER_VERSION};${A_FLAGS};${A_SOURCES};${stamps}")
  string(SUBSTRING "${key}" 0 12 key)
  set(dir "${OSTREL_WIN_CACHE}/lib/${A_NAME}-${A_VERSION}-${key}")
  set(archive "${dir}/lib${A_NAME}.a")
  if(NOT EXISTS "${archive}")
    message(STATUS "Compiling ${A_NAME} ${A_VERSION} for Windows into ${dir} (once per machine)")
    string(RANDOM LENGTH 8 tag)
    set(tmp "${dir}/.build-${tag}")
    file(MAKE_DIRECTORY "${tmp}")
    set(objects "")
    foreach(src IN LISTS A_SOURCES)
      get_filename_component(stem "${src}" NAME_WE)
      set(obj "${tmp}/${stem}.o")
      execute_process(COMMAND "${compiler}" ${A_FLAGS} -c "${src}" -o "${obj}"
                      RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
      if(NOT rc EQUAL 0)
        file(REMOVE_RECURSE "${tmp}")
        message(FATAL_ERROR "Compiling ${src} for Windows failed:\n${err}")
      endif()
      list(APPEND objects "${obj}")
    endforeach()
    execute_process(COMMAND "${CMAKE_AR}" rcs "${tmp}/lib${A_NAME}.a" ${objects}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${tmp}")
      message(FATAL_ERROR "Archiving ${A_NAME} failed:\n${err}")
    endif()
    file(RENAME "${tmp}/lib${A_NAME}.a" "${archive}")
    file(REMOVE_RECURSE "${tmp}")
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# The cache's link NAME points at the current version's folder (written by
# scripts/setup-windows); sets <dir_var> to that folder, <ver_var> to its version.
function(ostrel_cached_source dir_var ver_var name)
  set(link "${OSTREL_WIN_CACHE}/${name}")
  if(NOT EXISTS "${link}/.complete")
    message(FATAL_ERROR "${link} is missing: run scripts/setup (it prepares the "
                        "Windows builds of SQLite and Brotli from Debian's sources)")
  endif()
  file(REAL_PATH "${link}" dir)
  get_filename_component(base "${dir}" NAME)
  string(REGEX REPLACE "^${name}-" "" ver "${base}")
  set(${dir_var} "${dir}" PARENT_SCOPE)
  set(${ver_var} "${ver}" PARENT_SCOPE)
endfunction()

# --- SQLite: the amalgamation, with the options of Debian's own build that
# change behaviour (bound parameters, LIKE on blobs, math functions), so both
# lanes run the same SQL the same way.
ostrel_cached_source(_sqlite_dir _sqlite_ver sqlite)
ostrel_cached_archive(_sqlite_lib NAME sqlite3 VERSION "${_sqlite_ver}" LANGUAGE C
  SOURCES "${_sqlite_dir}/sqlite3.c"
  FLAGS -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_MAX_VARIABLE_NUMBER=250000
        -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_ENABLE_MATH_FUNCTIONS
        -DSQLITE_SECURE_DELETE -DSQLITE_USE_URI=1 -DSQLITE_ENABLE_COLUMN_METADATA)
add_library(ostrel_sqlite3 STATIC IMPORTED)
set_target_properties(ostrel_sqlite3 PROPERTIES
  IMPORTED_LOCATION "${_sqlite_lib}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_sqlite_dir}"
  INTERFACE_INCLUDE_DIRECTORIES "${_sqlite_dir}")

# --- Brotli: the decoder only.
ostrel_cached_source(_brotli_dir _brotli_ver brotli)
file(GLOB _brotli_sources "${_brotli_dir}/c/common/*.c" "${_brotli_dir}/c/dec/*.c")
list(SORT _brotli_sources)
ostrel_cached_archive(_brotli_lib NAME brotlidec VERSION "${_brotli_ver}" LANGUAGE C
  SOURCES ${_brotli_sources}
  FLAGS -O2 "-I${_brotli_dir}/c/include")
add_library(ostrel_brotlidec STATIC IMPORTED)
set_target_properties(ostrel_brotlidec PROPERTIES
  IMPORTED_LOCATION "${_brotli_lib}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_brotli_dir}/c/include"
  INTERFACE_INCLUDE_DIRECTORIES "${_brotli_dir}/c/include")

# --- cpp-httplib: the whole single header from Debian's source (Debian's
# binary package splits it into declarations and a shared library).
ostrel_cached_source(_httplib_dir _httplib_ver httplib)
target_include_directories(ostrel_deps SYSTEM INTERFACE "${_httplib_dir}")

# --- Header-only libraries through a narrow folder of links.
set(_inc "${CMAKE_BINARY_DIR}/win32-include")
file(MAKE_DIRECTORY "${_inc}")
foreach(_h nlohmann spdlog fmt stb)
  if(NOT EXISTS "/usr/include/${_h}")
    message(FATAL_ERROR "/usr/include/${_h} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK "/usr/include/${_h}" "${_inc}/${_h}" SYMBOLIC)
endforeach()
target_include_directories(ostrel_deps SYSTEM INTERFACE "${_inc}" "${_inc}/stb")
# Debian's spdlog is configured for an external fmt; both are used header-only.
# Log file names are wide strings so that a data directory with a non-ASCII
# name works (narrow names would go through the ANSI code page).
target_compile_definitions(ostrel_deps INTERFACE
  FMT_HEADER_ONLY=1 SPDLOG_WCHAR_FILENAMES=1)

find_package(Threads REQUIRED)
target_link_libraries(ostrel_deps INTERFACE
  ostrel_sqlite3 ostrel_brotlidec Threads::Threads ws2_32)

# --- GoogleTest from Debian's source, compiled like the two above. The
# consumers' headers and the archive agree on every configuration macro
# because both are compiled by this compiler with no extra defines.
if(BUILD_TESTING)
  set(_gt /usr/src/googletest)
  if(NOT EXISTS "${_gt}/googletest/src/gtest-all.cc")
    message(FATAL_ERROR "${_gt} is missing: run scripts/setup (package googletest)")
  endif()
  file(STRINGS "${_gt}/CMakeLists.txt" _gt_ver REGEX "GOOGLETEST_VERSION [0-9.]+")
  string(REGEX MATCH "[0-9][0-9.]*" _gt_ver "${_gt_ver}")
  set(_gt_flags -std=c++20 -O2 "-I${_gt}/googletest/include" "-I${_gt}/googletest"
      "-I${_gt}/googlemock/include" "-I${_gt}/googlemock")
  ostrel_cached_archive(_gtest_lib NAME gtest VERSION "${_gt_ver}" LANGUAGE CXX
    SOURCES "${_gt}/googletest/src/gtest-all.cc" FLAGS ${_gt_flags})
  ostrel_cached_archive(_gmock_lib NAME gmock VERSION "${_gt_ver}" LANGUAGE CXX
    SOURCES "${_gt}/googlemock/src/gmock-all.cc" FLAGS ${_gt_flags})
  add_library(GTest::gtest STATIC IMPORTED)
  set_target_properties(GTest::gtest PROPERTIES
    IMPORTED_LOCATION "${_gtest_lib}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_gt}/googletest/include"
    INTERFACE_INCLUDE_DIRECTORIES "${_gt}/googletest/include"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  add_library(GTest::gmock STATIC IMPORTED)
  set_target_properties(GTest::gmock PROPERTIES
    IMPORTED_LOCATION "${_gmock_lib}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_gt}/googlemock/include"
    INTERFACE_INCLUDE_DIRECTORIES "${_gt}/googlemock/include"
    INTERFACE_LINK_LIBRARIES GTest::gtest)
endif()
