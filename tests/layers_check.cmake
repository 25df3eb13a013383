# Checks that the program's own code includes only downhill: each room
# (folder or module) may include its own headers and those of the rooms
# below it, never one above it or a different room of the same height. The
# backends of the Windows services (sys/model, sys/win32) and of the
# framework (framework/model, framework/win32) are included only by a
# backend of the same platform: the rest of the code reaches them through
# sys.h and framework/backend.h. Tests, benchmarks and fuzzers stand outside
# and may include anything.
#
#   cmake -DROOT=<source folder> -P layers_check.cmake
#
# A source file in no room fails the check, so that a new module is given
# its place in the order below.
if(NOT ROOT)
  message(FATAL_ERROR "layers_check: ROOT (the source folder) is not set")
endif()

# prefix | height | room; the longest matching prefix names a file's room.
set(ROOMS
  "src/util/|0|util"
  "src/sys/sys.h|1|sys"
  "src/sys/model/|2|sys/model"
  "src/sys/win32/|2|sys/win32"
  "src/logging/|3|logging"
  "src/db.|4|db"
  "src/db/|4|db"
  "src/capture.|5|capture"
  "src/writer.|6|writer"
  "src/paste.|7|paste"
  "src/framework/|8|framework"
  "src/framework/model/|9|framework/model"
  "src/framework/win32/|9|framework/win32"
  "src/lib/|10|lib"
  "src/commands/|11|commands"
  "app/|12|app"
  "cli/|12|cli")

# Sets ROOM_NAME and ROOM_HEIGHT for a path relative to ROOT ("" when none).
function(room_of rel)
  set(best_len -1)
  set(best_name "")
  set(best_height "")
  foreach(entry IN LISTS ROOMS)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 prefix)
    list(GET fields 1 height)
    list(GET fields 2 name)
    string(LENGTH "${prefix}" len)
    string(SUBSTRING "${rel}" 0 ${len} head)
    if(head STREQUAL prefix AND len GREATER best_len)
      set(best_len ${len})
      set(best_name "${name}")
      set(best_height "${height}")
    endif()
  endforeach()
  set(ROOM_NAME "${best_name}" PARENT_SCOPE)
  set(ROOM_HEIGHT "${best_height}" PARENT_SCOPE)
endfunction()

# The platform of a backend room ("model", "win32"), else "".
function(platform_of room out)
  if(room MATCHES "/(model|win32)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(order "")
set(last_height -1)
foreach(entry IN LISTS ROOMS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 1 height)
  list(GET fields 2 name)
  if(height GREATER last_height AND NOT last_height EQUAL -1)
    string(APPEND order " < ")
  elseif(NOT last_height EQUAL -1)
    string(APPEND order ", ")
  endif()
  string(APPEND order "${name}")
  set(last_height ${height})
endforeach()

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/src/*.inc"
  "${ROOT}/app/*.h" "${ROOT}/app/*.cpp" "${ROOT}/app/*.inc"
  "${ROOT}/cli/*.h" "${ROOT}/cli/*.cpp" "${ROOT}/cli/*.inc")

set(faults "")
set(checked 0)
foreach(rel IN LISTS sources)
  room_of("${rel}")
  if(ROOM_NAME STREQUAL "")
    list(APPEND faults "${rel}: in no room of the order")
    continue()
  endif()
  set(from_room "${ROOM_NAME}")
  set(from_height "${ROOM_HEIGHT}")
  platform_of("${from_room}" from_platform)
  get_filename_component(dir "${rel}" DIRECTORY)
  file(STRINGS "${ROOT}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    # As the compiler looks: next to the including file, then in src/.
    if(EXISTS "${ROOT}/${dir}/${name}")
      file(RELATIVE_PATH target "${ROOT}" "${ROOT}/${dir}/${name}")
    elseif(EXISTS "${ROOT}/src/${name}")
      file(RELATIVE_PATH target "${ROOT}" "${ROOT}/src/${name}")
    else()
      continue()  # generated at build time
    endif()
    math(EXPR checked "${checked} + 1")
    room_of("${target}")
    if(ROOM_NAME STREQUAL "")
      list(APPEND faults "${rel}: includes \"${name}\", which is in no room of the order")
      continue()
    endif()
    platform_of("${ROOM_NAME}" to_platform)
    set(why "")
    if(ROOM_HEIGHT GREATER from_height)
      set(why "up from ${from_room} to ${ROOM_NAME}")
    elseif(ROOM_HEIGHT EQUAL from_height AND NOT ROOM_NAME STREQUAL from_room)
      set(why "across from ${from_room} to ${ROOM_NAME}")
    elseif(NOT to_platform STREQUAL "" AND NOT to_platform STREQUAL from_platform)
      set(why "into the ${to_platform} backend ${ROOM_NAME} from ${from_room}")
    endif()
    if(NOT why STREQUAL "")
      list(APPEND faults "${rel}: includes \"${name}\": ${why}")
    endif()
  endforeach()
endforeach()

message(STATUS "layers: ${order}")
if(faults)
  list(LENGTH faults count)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "${count} include(s) against the order:\n  ${listed}")
endif()
message(STATUS "layers: ${checked} includes checked, none against the order")
