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

# tw_add_test(NAME SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(tw_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} tw_test_support GTest::gtest GTest::gmock)
  # sqlite3_* are resolved from the running process, as in the program.
  set_target_properties(test_${name} PROPERTIES ENABLE_EXPORTS ON)
  target_precompile_headers(test_${name} PRIVATE ${TARNWELL_QT_PCH} <gtest/gtest.h>
    "${CMAKE_SOURCE_DIR}/tests/support/qt_printers.h")
  gtest_discover_tests(test_${name}
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen
    DISCOVERY_TIMEOUT 60)
endfunction()
