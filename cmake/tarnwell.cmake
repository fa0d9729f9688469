# Shared build helpers. Each app area is a static library of position-independent code; the
# shared library tarnwell_app takes all of them whole, and each test binary links only the
# areas it tests.

set(TARNWELL_QT_PCH <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QVariant>
    <QtCore/QList> <QtCore/QHash> <QtCore/QDebug> <string> <vector> <memory> <functional>)

set_property(GLOBAL PROPERTY TARNWELL_AREAS "")

# tw_add_area(NAME SOURCES ... [DEPENDS other areas or targets...])
function(tw_add_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(tw_${name} STATIC ${A_SOURCES})
  target_include_directories(tw_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tw_${name} PUBLIC ${A_DEPENDS})
  target_precompile_headers(tw_${name} PRIVATE ${TARNWELL_QT_PCH})
  set_property(GLOBAL APPEND PROPERTY TARNWELL_AREAS tw_${name})
endfunction()

# tw_add_test(NAME [SCREENS] SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
# SCREENS runs it under a QApplication, for tests that build widgets.
function(tw_add_test name)
  cmake_parse_arguments(T "SCREENS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  if(T_SCREENS)
    set(main tw_test_main_screens)
  else()
    set(main tw_test_main)
  endif()
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} ${main} tw_test_support GTest::gtest GTest::gmock)
  # sqlite3_* are resolved from the running process, as in the program.
  set_target_properties(test_${name} PROPERTIES ENABLE_EXPORTS ON)
  target_precompile_headers(test_${name} PRIVATE ${TARNWELL_QT_PCH} <gtest/gtest.h>
    "${CMAKE_SOURCE_DIR}/tests/support/qt_printers.h")
  gtest_discover_tests(test_${name}
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen
    DISCOVERY_TIMEOUT 60)
endfunction()

# tw_write_target_graph(FILE): every target this build defines, a line each:
# "<name> <type> <area|screens|other>: <what it links>". The layer check reads it.
function(tw_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tw_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tw_write_target_graph file)
  tw_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  get_property(areas GLOBAL PROPERTY TARNWELL_AREAS)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    if(NOT links)
      set(links "")
    endif()
    if(target IN_LIST areas)
      set(role area)
    else()
      set(role other)
    endif()
    list(JOIN links " " joined)
    string(APPEND text "${target} ${type} ${role}: ${joined}\n")
  endforeach()
  file(WRITE "${file}.new" "${text}")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()
