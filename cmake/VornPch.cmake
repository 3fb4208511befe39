# Precompiled headers shared by every target of the tree.
#
# Parsing the standard library, nlohmann/json and Asio's coroutine type
# costs each translation unit about three seconds before it reaches a line
# of our own. Each group of targets whose flags GCC accepts for one
# precompiled header reuses that of an anchor target (REUSE_FROM), so those
# headers are parsed once per tree:
#
#   vorn_pch_lib   static and object libraries (-fPIC; product code at -O2,
#                  or -Og in a sanitizer tree)
#   vorn_pch_exe   executables (-fPIE): the program and the benchmarks
#   vorn_pch_test_exe
#                  test programs, which are compiled at -O0
#                  (cmake/VornTest.cmake): GCC refuses a header made with
#                  optimisation for a unit without it, and the other way round
#
# The one static library of test code (the fake media server) keeps no
# shared header: an anchor for it alone would cost as much as it saves.
#
# GoogleTest stays out: measured on the whole release tree, a header with
# it made the test programs slower to compile than no header at all, while
# these two save a tenth of the libraries' and benchmarks' time.
# Each sanitizer tree builds its own anchors with its own flags. Plugins
# (MODULE libraries and the objects built with their visibility flags),
# targets with C sources and targets with a precompiled header of their own
# keep what they have.
# -Winvalid-pch makes a header that GCC cannot use for a target a warning in
# the build log instead of a silent full parse.

# What nearly every file includes already, directly or through our headers:
# nlohmann/json brings most of the standard library with it. A header that
# only some files include does not belong here: making its names visible
# everywhere can change which overload a call picks.
set(VORN_PCH_HEADERS
  <nlohmann/json.hpp> <boost/asio/awaitable.hpp>
  <atomic> <chrono> <expected> <filesystem> <functional> <memory> <mutex> <optional>
  <span> <string> <string_view> <utility> <variant> <vector>)

option(VORN_PCH "Share precompiled headers between targets" ON)

if(VORN_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)

  set(anchor ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  set(pch_libs nlohmann_json::nlohmann_json Boost::headers)

  add_library(vorn_pch_lib STATIC ${anchor})
  target_link_libraries(vorn_pch_lib PRIVATE ${pch_libs})
  target_precompile_headers(vorn_pch_lib PRIVATE ${VORN_PCH_HEADERS})

  add_executable(vorn_pch_exe ${anchor} ${CMAKE_CURRENT_LIST_DIR}/pch_anchor_main.cpp)
  target_link_libraries(vorn_pch_exe PRIVATE ${pch_libs})
  target_precompile_headers(vorn_pch_exe PRIVATE ${VORN_PCH_HEADERS})

  add_executable(vorn_pch_test_exe ${CMAKE_CURRENT_LIST_DIR}/pch_anchor_main.cpp)
  target_link_libraries(vorn_pch_test_exe PRIVATE ${pch_libs})
  target_precompile_headers(vorn_pch_test_exe PRIVATE ${VORN_PCH_HEADERS})
  vorn_test_code(vorn_pch_test_exe)
endif()

# vorn_share_pch(dir): gives every target defined under `dir` the anchor of
# its group. Called once, after every target exists.
function(vorn_share_pch dir)
  if(NOT VORN_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t MATCHES "^vorn_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(sources ${t} SOURCES)
    get_target_property(test_code ${t} VORN_TEST_CODE)
    # The anchors carry a C++ header only: a target with C sources would
    # need one for C too (only the generated interface resources have any).
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(own OR reuse OR sources OR "-fvisibility=hidden" IN_LIST options)
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE" AND test_code)
      target_precompile_headers(${t} REUSE_FROM vorn_pch_test_exe)
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM vorn_pch_exe)
    elseif(NOT test_code AND (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY"))
      target_precompile_headers(${t} REUSE_FROM vorn_pch_lib)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subdirs})
    vorn_share_pch(${s})
  endforeach()
endfunction()
