# The Windows resources of both executables (app/resources/): the icon group
# with its 16, 32, 128 and 256 pixel images, the version block and the
# common-controls manifest, compiled by MinGW's windres.
#
#   ostrel_add_resources(<target>)
# Adds them to an executable target of the Windows build; does nothing in the
# model build, which makes no Windows executables.

if(OSTREL_PLATFORM STREQUAL "win32")
  enable_language(RC)
endif()

set(OSTREL_RESOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../app/resources")
get_filename_component(OSTREL_RESOURCE_DIR "${OSTREL_RESOURCE_DIR}" ABSOLUTE)

function(ostrel_add_resources target)
  if(NOT OSTREL_PLATFORM STREQUAL "win32")
    return()
  endif()
  set(rc "${CMAKE_BINARY_DIR}/resources/ostrel.rc")
  if(NOT TARGET ostrel_resources)
    # The group directory holds each image's byte count, so the script is
    # written anew whenever an image changes.
    set(pngs "")
    foreach(px 16 32 128 256)
      set(png "${OSTREL_RESOURCE_DIR}/ostrel-${px}.png")
      file(SIZE "${png}" OSTREL_ICON_${px}_SIZE)
      set(OSTREL_ICON_${px} "${png}")
      list(APPEND pngs "${png}")
    endforeach()
    set(OSTREL_MANIFEST "${OSTREL_RESOURCE_DIR}/ostrel.manifest")
    configure_file("${OSTREL_RESOURCE_DIR}/ostrel.rc.in" "${rc}" @ONLY)
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pngs})
    # One object library compiled once; both executables link its object.
    add_library(ostrel_resources OBJECT "${rc}")
    set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${OSTREL_MANIFEST};${pngs}")
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:ostrel_resources>)
endfunction()
