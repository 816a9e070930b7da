# polykeep_library(NAME [DEPS lib...] [LABELS label...])
#
# One static library per folder, built from every .cpp in the folder except
# tests (*_test.cpp), benchmarks (*_bench.cpp) and program entries (*_main.cpp).
# The folder's tests go into one GoogleTest executable, NAME_tests, registered
# with CTest under the given labels (only with POLYKEEP_TESTS).
function(polykeep_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_main)\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND POLYKEEP_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    # Loops of kills and power cuts run in full in the plain build; under a
    # sanitizer, where each round costs several times as much, they run a
    # share of their rounds (POLYKEEP_SANITIZED in the test's source).
    if(POLYKEEP_SANITIZE)
      target_compile_definitions(${name}_tests PRIVATE POLYKEEP_SANITIZED=1)
    endif()
    add_dependencies(unit_tests ${name}_tests)
    # One label per test (gtest_discover_tests cannot carry a list): "unit",
    # or "unit-concurrency" for folders whose tests also run under
    # ThreadSanitizer. ctest -L takes a regular expression, so -L unit selects
    # both and -L concurrency the second.
    set(labels unit)
    if(ARG_LABELS)
      list(JOIN ARG_LABELS "-" extra)
      set(labels "unit-${extra}")
    endif()
    set(slots ${POLYKEEP_SLOTS_COMPUTING})
    if("concurrency" IN_LIST ARG_LABELS)
      add_dependencies(concurrency_tests ${name}_tests)
      set(slots ${POLYKEEP_SLOTS_WAITING})
    endif()
    # NO_PRETTY_VALUES: a case table's parameter would otherwise be printed
    # into the test's name as a dump of its bytes, hundreds of characters
    # long; the case's own name (the generator's) says what it is.
    gtest_discover_tests(${name}_tests
      NO_PRETTY_VALUES
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${labels}" PROCESSORS ${slots}
      DISCOVERY_TIMEOUT 60)
  endif()

  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  find_package(benchmark QUIET)
  if(benches AND benchmark_FOUND)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark)
  endif()
endfunction()
