# Test fixtures the benchmarks run against as well, so they exist whenever tests or benchmarks are
# built (a benchmarks-only build has no tests/ folder of targets).

# cpp-httplib for local servers on 127.0.0.1 (Debian ships it compiled).
add_library(tw_local_http_server INTERFACE)
target_link_libraries(tw_local_http_server INTERFACE cpp-httplib)

# The shop project and a model played on 127.0.0.1 (shop_project.h, playbook_model.h).
# The fixture folder's path sits in one file, so that the other compiles carry no checkout path and the
# compile cache serves them to any clone.
add_library(tw_shop_project STATIC ${CMAKE_CURRENT_LIST_DIR}/analysis_engine/shop_project.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/analysis_engine/shop_project.h)
target_link_libraries(tw_shop_project PUBLIC tw_analysis_engine tw_local_http_server)
target_compile_definitions(tw_shop_project PRIVATE TW_ANALYSIS_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/analysis")
