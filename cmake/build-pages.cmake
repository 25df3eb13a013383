# cmake -DUI=<ui folder> -DDIST=<output folder> -DNPM=<npm> -DBROTLI=<brotli>
#       -DOUT=<generated .cpp> -P build-pages.cmake
#
# Builds the pages with Vite into DIST and writes OUT: every file of DIST as
# one Brotli stream, in the asset table app::asset_table(), by route ("/"
# and the file's path inside DIST), sorted.
execute_process(
  COMMAND "${NPM}" run build -- --outDir "${DIST}" --emptyOutDir
  WORKING_DIRECTORY "${UI}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Building the pages failed (npm run build in ui/):\n${out}\n${err}")
endif()

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "The pages' build left no file in ${DIST}")
endif()
set(arrays "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  set(br "${DIST}.br.tmp")
  execute_process(COMMAND "${BROTLI}" -c -q 11 "${DIST}/${f}"
                  OUTPUT_FILE "${br}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${f}: ${err}")
  endif()
  file(READ "${br}" hex HEX)
  file(REMOVE "${br}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " hex "${hex}")
  string(APPEND arrays "const std::uint8_t A${i}[] = {\n  ${hex}\n};\n")
  string(APPEND rows "    {\"/${f}\", A${i}, sizeof A${i}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from the pages' build by cmake/build-pages.cmake: do not edit.
#include <cstdint>

#include \"config.h\"

namespace app {

namespace {

${arrays}
const framework::Asset ROWS[] = {
${rows}};

}  // namespace

framework::AssetTable asset_table() { return framework::AssetTable{ROWS, sizeof ROWS / sizeof ROWS[0]}; }

}  // namespace app
")
file(RENAME "${OUT}.tmp" "${OUT}")
