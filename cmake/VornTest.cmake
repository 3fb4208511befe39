# vorn_test_code(target): the target is test code (a test, a test plugin, a
# child program of a test). It is compiled at -O0 in every tree: the test
# bodies are glue around the code they test, which keeps the tree's own
# optimisation (-O2, or -Og in a sanitizer tree). -O0 compiles the largest
# test units in about two thirds of -Og's time (release tree: 37 s against
# 23 s; under ASan+UBSan: 56 s against 43 s), and a test spends its time in
# the code under test, in child programs and in waits, not in its own body.
function(vorn_test_code target)
  # Read by vorn_share_pch (cmake/VornPch.cmake): test code shares the
  # precompiled header made at -O0.
  set_target_properties(${target} PROPERTIES VORN_TEST_CODE TRUE)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  # Test programs are built whole and share most of their headers
  # (GoogleTest, JSON, the application's), so a few files compiled as one
  # parse them once. File-local names must differ between the files of one
  # test program, as in the sanitizer trees.
  if(NOT DEFINED CMAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORN_TEST_UNITY_BATCH})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
set(VORN_TEST_UNITY_BATCH 8 CACHE STRING "Files of a test program compiled as one")

# vorn_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [DISPLAY] [COST n])
# COST: ctest starts tests of a higher cost first. Programs whose tests take
# seconds each set it, so that they start at once and run beside the many
# short tests instead of after them, as the run's tail.
# Builds one GoogleTest executable, with the watchdog that prints a hung
# test's stacks (tests/support/test_watchdog.cpp), and registers its tests
# with CTest.
# LABELS sanitize / tsan: also run under ASan+UBSan / TSan by scripts/test.sh.
# DISPLAY marks tests that need an X display (the test command runs them under Xvfb).
function(vorn_add_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DISPLAY" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vorn_test_watchdog)
  vorn_test_code(${name})
  set(labels ${T_LABELS})
  if(T_DISPLAY)
    list(APPEND labels display)
  endif()
  # Tests labelled "sanitize" / "tsan" also run in the sanitizer builds of the
  # default test command; these targets build just them.
  if("sanitize" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY VORN_SANITIZE_TARGETS ${name})
  endif()
  if("tsan" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY VORN_TSAN_TARGETS ${name})
  endif()
  # The discovery script cannot carry a list in PROPERTIES: join the labels
  # into one ("sanitize-tsan"); ctest -L takes a regular expression, so
  # -L tsan still selects it.
  # An empty value vanishes on its way into the discovery script and takes
  # the pairing of the properties after it along, so LABELS is passed only
  # with labels.
  string(REPLACE ";" "-" labels_arg "${labels}")
  set(extra_props)
  if(labels_arg)
    list(APPEND extra_props LABELS ${labels_arg})
  endif()
  if(T_COST)
    list(APPEND extra_props COST ${T_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${extra_props}
    # No test looks for media servers on the machine's network; the tests of
    # discovery run it inside network namespaces they make themselves.
    ENVIRONMENT "VORN_LAN_DISCOVERY=off"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
include(GoogleTest)
