# Run after a test program is linked: lists its tests and writes a CTest file with one test per suite, run as
# `PROGRAM --gtest_filter=SUITE.*` and named PART/SUITE after the program (velto_PART_tests). A suite's tests
# share one process, so the program's start (and a window test's display, toolkit and compiled QML) is paid once
# per suite rather than once per test.
#
# -DPROGRAM=  the test program          -DOUT=     the CTest file to write
# -DTIMEOUT=  seconds a suite may take
# -DSECONDS=  a file of "PART/SUITE seconds" lines: how long the slow suites took, their cost until CTest has
#             timed them itself, so a fresh build folder starts the longest suites first
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "AddTestSuites: ${PROGRAM} is missing")
endif()
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  TIMEOUT 60 RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "AddTestSuites: ${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite AND NOT line MATCHES "^  DISABLED_")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(known "")
if(SECONDS AND EXISTS "${SECONDS}")
  file(STRINGS "${SECONDS}" known)
endif()

get_filename_component(part "${PROGRAM}" NAME)
string(REGEX REPLACE "^velto_(.*)_tests$" "\\1" part "${part}")
set(text "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  set(cost 0)
  # Names are letters, digits, _ and /: nothing a pattern would read as more than itself.
  set(timed ${known})
  list(FILTER timed INCLUDE REGEX "^${part}/${suite} [0-9]+$")
  if(timed)
    string(REGEX REPLACE "^.* " "" cost "${timed}")
  endif()
  string(APPEND text
    "add_test([==[${part}/${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${part}/${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost} SKIP_RETURN_CODE 77)\n")
  # The traced suites start the real program under strace a dozen times each, which takes five times as long
  # beside a busy loop on every core. They are told their time, and end by themselves within it, saying what
  # they did not try.
  if(suite MATCHES "^TracedUserFiles")
    set(traced_seconds 1200)
    string(APPEND text "set_tests_properties([==[${part}/${suite}]==] PROPERTIES TIMEOUT ${traced_seconds} "
                       "ENVIRONMENT VELTO_SUITE_SECONDS=${traced_seconds})\n")
  endif()
  # The runs with nothing planted come first, once for the four suites that plant what they found.
  if(suite STREQUAL "TracedUserFilesBaselineTest")
    string(APPEND text "set_tests_properties([==[${part}/${suite}]==] PROPERTIES FIXTURES_SETUP traced_baseline)\n")
  elseif(suite MATCHES "^TracedUserFilesAs")
    string(APPEND text "set_tests_properties([==[${part}/${suite}]==] PROPERTIES FIXTURES_REQUIRED traced_baseline)\n")
  endif()
  # The suites beside a real KeePassXC (a GUI program on an X server of its own, with its own timing) run one
  # at a time, so that they do not slow one another past the waits on its dialogs and databases.
  if(suite MATCHES "^KeePassXC")
    string(APPEND text "set_tests_properties([==[${part}/${suite}]==] PROPERTIES RESOURCE_LOCK keepassxc)\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
