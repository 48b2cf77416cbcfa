# One static library per subsystem folder. Sources are globbed so a new
# file needs no edit here; links name the subsystems below it.
function(corvanta_subsystem name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  set(cpps ${srcs})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  if(cpps)
    add_library(corvanta_${name} STATIC ${srcs})
    target_include_directories(corvanta_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(corvanta_${name} PUBLIC ${ARG_LINKS})
  else()
    # Not built yet: an interface library keeps the link order in place.
    add_library(corvanta_${name} INTERFACE)
    target_include_directories(corvanta_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(corvanta_${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# How long a suite may run before ctest takes it for hung, in seconds of a
# build without sanitizers. It is room for a loaded machine (two test runs at
# once, other builds beside), not a speed goal; the sanitizer build runs the
# same code several times slower and gets CORVANTA_TEST_SLOWDOWN times as much.
# A suite that needs more names its own with corvanta_test_time().
set(CORVANTA_TEST_SECONDS 600)
if(CORVANTA_SANITIZE)
  set(CORVANTA_TEST_SLOWDOWN 4)
else()
  set(CORVANTA_TEST_SLOWDOWN 1)
endif()

# Sets a suite's ctest time-out and QtTest's limit for one test function
# (QTEST_FUNCTION_TIMEOUT, 5 minutes unless told). The function's limit is a
# minute short of the suite's, so that a hang is reported by QtTest, with the
# function's name and a stack trace, before ctest ends the run.
function(corvanta_test_time test seconds)
  math(EXPR suite "${seconds} * ${CORVANTA_TEST_SLOWDOWN}")
  math(EXPR function "(${suite} - 60) * 1000")
  get_test_property(${test} ENVIRONMENT env)
  if(NOT env)
    set(env "")
  endif()
  list(FILTER env EXCLUDE REGEX "^QTEST_FUNCTION_TIMEOUT=")
  list(APPEND env "QTEST_FUNCTION_TIMEOUT=${function}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${suite} ENVIRONMENT "${env}")
endfunction()

# Every tests/<area>/tst_*.cpp is one QtTest executable linked to the area's
# library. A test runs through run-isolated.sh, which gives it a fresh HOME
# and XDG folders. Files named *_webengine* are kept out of the sanitizer run;
# files named *realagent* are labelled "realagent".
function(corvanta_tests area)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB candidates CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  # A test is a file with a test main; other tst_<name>_*.cpp files are extra
  # sources of the test tst_<name>.
  set(tests "")
  set(helpers "")
  foreach(c ${candidates})
    file(STRINGS ${c} mains REGEX "QTEST_[A-Z_]*MAIN|_TEST_[A-Z_]*MAIN\\(|^int main\\(")
    if(mains)
      list(APPEND tests ${c})
    else()
      list(APPEND helpers ${c})
    endif()
  endforeach()
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${area}_${n})
    file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${n}_*.h)
    foreach(h ${helpers})
      get_filename_component(hn ${h} NAME_WE)
      if(hn MATCHES "^${n}_")
        list(APPEND extra ${h})
      endif()
    endforeach()
    add_executable(${exe} ${t} ${extra})
    # corvanta_testmodules: the modules of the build, from the test's folder.
    target_link_libraries(${exe} PRIVATE ${ARG_LINKS} corvanta_testcommon corvanta_testmodules Qt6::Test)
    target_compile_definitions(${exe} PRIVATE
      CORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CORVANTA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Every QTRY_* wait lasts long enough for a loaded machine.
    target_compile_options(${exe} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/common/EventWaits.h)
    add_test(NAME ${exe} COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated.sh $<TARGET_FILE:${exe}>)
    set_tests_properties(${exe} PROPERTIES ENVIRONMENT "CORVANTA_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANTA_BINARY_DIR=${CMAKE_BINARY_DIR}")
    corvanta_test_time(${exe} ${CORVANTA_TEST_SECONDS})
    if(n MATCHES "_webengine")
      set_tests_properties(${exe} PROPERTIES LABELS webengine)
    endif()
    # Drives the real agent package of tests/peers/claude-agent-acp; leave it
    # out with -LE realagent where that package cannot be installed.
    if(n MATCHES "realagent")
      set_tests_properties(${exe} PROPERTIES LABELS realagent)
    endif()
  endforeach()
endfunction()
