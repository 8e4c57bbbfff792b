# Run by ctest (see TestSuites.cmake): lists the suites of a test program, once per build of it,
# and adds an entry for each (and again when this file changes, or what its caller says: the
# tests left out as waiting ones, written anew only when they change).
if(NOT EXISTS "${tovrin_suites_list}" OR "${tovrin_suites_binary}" IS_NEWER_THAN "${tovrin_suites_list}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${tovrin_suites_list}"
   OR "${tovrin_suites_include}" IS_NEWER_THAN "${tovrin_suites_list}")
  # An empty filter would select nothing.
  set(leave_out "")
  set(listing --gtest_list_tests)
  if(tovrin_suites_waiting)
    set(leave_out "-${tovrin_suites_waiting}")
    list(APPEND listing "--gtest_filter=${leave_out}")
  endif()
  execute_process(COMMAND "${tovrin_suites_binary}" ${listing}
    WORKING_DIRECTORY "${tovrin_suites_working}" OUTPUT_VARIABLE listed RESULT_VARIABLE failed TIMEOUT 60)
  if(NOT failed EQUAL 0)
    message(FATAL_ERROR "${tovrin_suites_binary} could not list its tests (${failed}):\n${listed}")
  endif()
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(entries "")
  set(suite "")
  set(tests 0)
  # A suite's cost is its count of tests, so that a fresh build's first run (with no times kept
  # from an earlier one) starts the long suites first instead of leaving one to run alone at the
  # end; ctest's times from earlier runs would be better but never reach a clean clone.
  macro(tovrin_suites_flush)
    if(NOT suite STREQUAL "" AND tests GREATER 0)
      math(EXPR limit "${tests} * ${tovrin_suites_timeout}")
      string(APPEND entries
        "add_test([==[${suite}]==] [==[${tovrin_suites_binary}]==] [==[--gtest_filter=${suite}.*${leave_out}]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${tovrin_suites_working}]==]"
        " SKIP_REGULAR_EXPRESSION [==[Every test of this run skipped]==] TIMEOUT ${limit} COST ${tests}"
        "${tovrin_suites_properties})\n")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.( .*)?$")
      tovrin_suites_flush()
      set(suite "${CMAKE_MATCH_1}")
      set(tests 0)
    elseif(line MATCHES "^  [^ ]")
      math(EXPR tests "${tests} + 1")
    endif()
  endforeach()
  tovrin_suites_flush()
  file(WRITE "${tovrin_suites_list}" "${entries}")
endif()
include("${tovrin_suites_list}")
