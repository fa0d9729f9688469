# Shared build helpers. Each app area is a static library of position-independent code; the
# shared library tarnwell_app takes all of them whole, and each test binary links only the
# areas it tests.

set(TARNWELL_QT_PCH <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QVariant>
    <QtCore/QList> <QtCore/QHash> <QtCore/QDebug> <string> <vector> <memory> <functional>)
set(TARNWELL_TEST_PCH ${TARNWELL_QT_PCH} <gtest/gtest.h> "${CMAKE_SOURCE_DIR}/tests/support/qt_printers.h")

set_property(GLOBAL PROPERTY TARNWELL_AREAS "")

# g++ takes a precompiled header built with other macros and include paths, only not with another
# code model (-fPIC for libraries, -fPIE for programs): so one header serves every library and one
# every test program, where a header per target cost a compile and over 100 MB each. clang refuses
# a header built with other macros, so there each target keeps its own.
set(TARNWELL_SHARED_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TARNWELL_SHARED_PCH ON)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/pch_anchor.cpp" CONTENT "// Carries the shared precompiled header.\n")
  add_library(tw_pch_library STATIC "${CMAKE_BINARY_DIR}/pch_anchor.cpp")
  target_link_libraries(tw_pch_library PRIVATE Qt6::Core)
  target_precompile_headers(tw_pch_library PRIVATE ${TARNWELL_QT_PCH})
endif()

# tw_use_library_pch(TARGET): the libraries' shared precompiled header, or the target's own.
function(tw_use_library_pch target)
  if(TARNWELL_SHARED_PCH)
    target_precompile_headers(${target} REUSE_FROM tw_pch_library)
  else()
    target_precompile_headers(${target} PRIVATE ${TARNWELL_QT_PCH})
  endif()
endfunction()

# tw_add_area(NAME SOURCES ... [DEPENDS other areas or targets...])
function(tw_add_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(tw_${name} STATIC ${A_SOURCES})
  target_include_directories(tw_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tw_${name} PUBLIC ${A_DEPENDS})
  tw_use_library_pch(tw_${name})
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
  if(TARNWELL_SHARED_PCH)
    target_precompile_headers(test_${name} REUSE_FROM tw_pch_test)
  else()
    target_precompile_headers(test_${name} PRIVATE ${TARNWELL_TEST_PCH})
  endif()
  gtest_discover_tests(test_${name}
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen
    DISCOVERY_TIMEOUT 60)
endfunction()

# tw_target_links(TARGET OUT): what the target links, empty for a utility target.
function(tw_target_links target out)
  set(links "")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  elseif(NOT type STREQUAL "UTILITY")
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  if(NOT links)
    set(links "")
  endif()
  set(${out} ${links} PARENT_SCOPE)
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
    tw_target_links(${target} links)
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

# tw_require_links_without_tests(DIR): fails the configure when a target under DIR links, directly
# or through our libraries, a target that only the tests' folders make, so that a build without the
# tests still links it.
function(tw_require_links_without_tests dir)
  tw_collect_targets("${dir}" pending)
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    tw_target_links(${target} links)
    foreach(link IN LISTS links)
      if(NOT link MATCHES "^tw_")
        continue()
      endif()
      if(NOT TARGET ${link})
        message(FATAL_ERROR "${target} links ${link}, which this build does not define")
      endif()
      get_target_property(linkDir ${link} SOURCE_DIR)
      if(linkDir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
        message(FATAL_ERROR "${target} links ${link}, which only a build with the tests defines "
                            "(define it in tests/bench_fixtures.cmake)")
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
endfunction()
