# One ctest entry per suite of a test program, rather than per test: a sanitizer build's program
# spends about a second starting and ending (registering and unregistering its instrumented
# globals), which for most tests is far more than the test, and the tests of a suite share their
# fixture's kind. The suites are read from the program at ctest time, as gtest_discover_tests'
# PRE_TEST mode does, and read again whenever the program is rebuilt.
#
#   tovrin_add_test_suites(<target> WAITING <gtest filter> TIMEOUT <seconds per test>
#                          PROPERTIES <name> <value> ...)
#
# The tests that WAITING names are left out (they have entries of their own, each its own
# process, so that several wait side by side). A suite's time-out is its tests' count times
# TIMEOUT. A suite is skipped only when every test in it skipped; a skip beside tests that ran
# shows in its output (scripts/test lists every skipped test and why).
function(tovrin_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WAITING;TIMEOUT" "PROPERTIES")
  set(properties "")
  list(LENGTH arg_PROPERTIES count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE 0 ${last} 2)
    math(EXPR value_at "${at} + 1")
    list(GET arg_PROPERTIES ${at} name)
    list(GET arg_PROPERTIES ${value_at} value)
    string(APPEND properties " ${name} [==[${value}]==]")
  endforeach()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(tovrin_suites_binary [==[$<TARGET_FILE:${target}>]==])
set(tovrin_suites_waiting [==[${arg_WAITING}]==])
set(tovrin_suites_timeout ${arg_TIMEOUT})
set(tovrin_suites_working [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(tovrin_suites_properties [===[${properties}]===])
set(tovrin_suites_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(tovrin_suites_include [==[${include_file}]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestSuitesAtTestTime.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
