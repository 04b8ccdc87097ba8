# Helpers for declaring libraries, tests and benchmarks the same way everywhere.
#
#   velmora_library(NAME [STATIC|SHARED|INTERFACE] SOURCES ... [PUBLIC_INCLUDE dir] [LIBS ...])
#   velmora_gtest(NAME SOURCES ... [LIBS ...] [LABELS one of unit|interop|netns|ui] [ENV VAR=VALUE ...] [TIMEOUT s])
#   velmora_bench(NAME SOURCES ... [LIBS ...])

function(velmora_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "" "SOURCES;PUBLIC_INCLUDE;LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    foreach(dir IN LISTS ARG_PUBLIC_INCLUDE)
      target_include_directories(${name} INTERFACE ${dir})
    endforeach()
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  foreach(dir IN LISTS ARG_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${dir})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  velmora_warnings(${name})
endfunction()

# A test program joins the target tests_<label> of each of its labels, so that a sanitizer build can make only
# what the tests it runs need (make asan SANITIZER_LABELS=unit builds tests_unit, then runs ctest -L unit).
function(velmora_label_program target)
  foreach(label IN LISTS ARGN)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${target})
  endforeach()
endfunction()

function(velmora_gtest name)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  velmora_warnings(${name})
  # A test's own code is compiled for speed of the build: the code under test comes from the libraries, built at
  # the release level, and only the tests' bodies and harnesses take the lighter optimisation.
  if(VELMORA_TEST_OPT_FLAGS)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:${VELMORA_TEST_OPT_FLAGS}>)
  endif()
  # A test program's sources are compiled a few at a time as one unit: the headers they share (Asio, gtest,
  # protobuf) are read and their templates instantiated once per batch instead of once per file. File-local helpers
  # of the files of one program therefore need names of their own. g++ takes the sources as included headers then,
  # and would report every test lambda an Asio coroutine template captures as a type without linkage.
  if(VELMORA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_TESTS})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
  # Test binaries stay next to their component's build folder, not in bin/.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  # Tests find their fixtures and oracle scripts through these variables. They are compiled into the test (set at
  # start unless the environment already has them), so a test binary run by hand behaves as under ctest.
  set(env_lines "")
  foreach(pair IN ITEMS "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "VELMORA_BIN_DIR=${VELMORA_RUNTIME_DIR}"
                        "VELMORA_COMPONENT_DIR=${CMAKE_CURRENT_SOURCE_DIR}" ${ARG_ENV})
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR value_start "${eq} + 1")
    string(SUBSTRING "${pair}" ${value_start} -1 value)
    string(APPEND env_lines "    ::setenv(R\"velmora(${key})velmora\", R\"velmora(${value})velmora\", 0);\n")
  endforeach()
  set(env_source "${CMAKE_CURRENT_BINARY_DIR}/${name}_test_env.cpp")
  file(GENERATE OUTPUT "${env_source}" CONTENT "#include <cstdlib>\nnamespace {\nstruct TestEnvironment {\n  TestEnvironment() {\n${env_lines}  }\n} const test_environment;\n}  // namespace\n")
  target_sources(${name} PRIVATE "${env_source}")
  velmora_label_program(${name} ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_SERIAL})
endfunction()

function(velmora_bench name)
  if(NOT VELMORA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  velmora_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY VELMORA_BENCHMARKS ${name})
endfunction()
