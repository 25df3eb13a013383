# Every third-party library reaches the code through the interface target
# ostrel_deps. The native lane uses Debian's packages; the Windows lane
# (cmake/deps-win32.cmake) builds the few that need compiling from Debian's
# sources into a cache outside the tree.
add_library(ostrel_deps INTERFACE)

if(OSTREL_PLATFORM STREQUAL "win32")
  include(${CMAKE_CURRENT_LIST_DIR}/deps-win32.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  # Debian's cpp-httplib is a shared library with a declarations-only header.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(Threads REQUIRED)
  target_include_directories(ostrel_deps SYSTEM INTERFACE /usr/include/stb)
  target_link_libraries(ostrel_deps INTERFACE
    PkgConfig::SQLITE3 PkgConfig::BROTLIDEC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
    spdlog::spdlog Threads::Threads)
  find_package(GTest REQUIRED)
endif()
