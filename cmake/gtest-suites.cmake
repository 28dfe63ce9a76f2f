# Writes the CTest entries of one GoogleTest program, one per test suite: run after each link with
#   cmake -D PROGRAM=<file> -D OUTPUT=<file> -D LABEL=<label> -D WORKDIR=<dir> -P gtest-suites.cmake
# A suite's cases share one process: starting the sanitized program costs about as much as a short
# case. A failing case is named in the entry's output ("[  FAILED  ] Suite.Case").
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}${listing}")
endif()

# "Suite." (typed suites add "  # TypeParam = ...") then one indented line per case.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND suites "${current}")
    set(count_${current} 0)
  elseif(current AND line MATCHES "^  [^ ]")
    math(EXPR count_${current} "${count_${current}} + 1")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} lists no test suites:\n${listing}")
endif()

# A case's own limit was 300 s; a suite gets that for a hang plus 60 s for each further case (the
# longest suites' cases each take a few seconds under the sanitizers).
# Without timings of an earlier run, CTest starts the suites with the most cases first.
# A suite whose every case was skipped is reported as skipped; one skipped case among passing ones
# is not (CTest's skip expression wins over the exit code, so it must not match a failure).
set(skip_all "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
string(REPLACE "\\" "\\\\" skip_all_quoted "${skip_all}")
string(REPLACE "\n" "\\n" skip_all_quoted "${skip_all_quoted}")
set(out "# Generated from ${PROGRAM} --gtest_list_tests.\n")
foreach(suite IN LISTS suites)
  math(EXPR timeout "300 + 60 * (${count_${suite}} - 1)")
  string(APPEND out
    "add_test([=[${suite}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES LABELS ${LABEL} TIMEOUT ${timeout}"
    " COST ${count_${suite}}"
    " WORKING_DIRECTORY [=[${WORKDIR}]=] SKIP_REGULAR_EXPRESSION \"${skip_all_quoted}\")\n")
endforeach()
file(WRITE ${OUTPUT} "${out}")
