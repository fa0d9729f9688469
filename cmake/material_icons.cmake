# The Material icons the program draws: only the names in the list file are copied out of the
# unpacked npm set (scripts/setup-deps), with the set's licence, into a folder that becomes a
# resource. A listed name the set does not have stops the configure, so a typo or a dropped icon
# never reaches a screen as an empty button.
#
# Also runs as a script (the test suite checks the stop):
#   cmake -DICON_LIST=<list> -DICON_SET=<unpacked set> -DOUT_DIR=<folder> -P material_icons.cmake

# tw_material_icons(<list file> <unpacked set> <out folder> <result variable>): the copied SVG
# paths and the licence, for qt_add_resources with BASE <out folder>.
function(tw_material_icons list_file set_dir out_dir result)
  if(NOT EXISTS "${set_dir}/LICENSE")
    message(FATAL_ERROR "The Material icon set is missing (${set_dir}): run scripts/setup-deps first")
  endif()
  file(STRINGS "${list_file}" lines)
  set(names "")
  set(missing "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" name)
    if(name STREQUAL "")
      continue()
    endif()
    if(NOT name MATCHES "^[a-z0-9_]+$")
      message(FATAL_ERROR "${list_file}: \"${name}\" is not a Material icon name")
    endif()
    if(NOT EXISTS "${set_dir}/outlined/${name}.svg")
      list(APPEND missing "${name}")
    endif()
    list(APPEND names "${name}")
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR "${list_file} names icons the Material set does not have: ${missing_text}")
  endif()
  list(REMOVE_DUPLICATES names)
  file(REMOVE_RECURSE "${out_dir}")
  set(files "")
  foreach(name IN LISTS names)
    configure_file("${set_dir}/outlined/${name}.svg" "${out_dir}/${name}.svg" COPYONLY)
    list(APPEND files "${out_dir}/${name}.svg")
  endforeach()
  configure_file("${set_dir}/LICENSE" "${out_dir}/LICENSE" COPYONLY)
  list(APPEND files "${out_dir}/LICENSE")
  set(${result} "${files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tw_material_icons("${ICON_LIST}" "${ICON_SET}" "${OUT_DIR}" files)
endif()
