# Fuzz targets of the decoders that read outside input (bytes, text, files).
#
#   velmora_fuzz(NAME SOURCES ... [LINK ...] [CORPUS dir] [DICT file] [MAX_LEN bytes] [MUTATIONS count])
#
# SOURCES define `extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)` (and, if they need one,
# `LLVMFuzzerInitialize`). NAME is unique in the tree: the program or library prefix and the decoder
# (base_utf8, node_config_loader, service_toml_reader, ui_bridge_replies). CORPUS defaults to
# ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/NAME; it must hold at least one file.
#
# In the clang build of `make fuzz` (VELMORA_FUZZ=ON, folder build-fuzz/) NAME_fuzz is a libFuzzer binary in
# build-fuzz/fuzz/, listed in build-fuzz/fuzz/targets.txt for scripts/run-fuzz.sh. In every other build with tests
# NAME_fuzz_replay is the same code with a main that feeds each corpus file to LLVMFuzzerTestOneInput, registered
# as the ctest test `fuzz_replay.NAME` (label unit): a fault once found stays mended. MUTATIONS has the replay also
# feed that many deterministic mutations of the corpus (cuts, bit flips, edge bytes, splices: what a short fuzzing
# run tries first), for targets whose readers are cheap enough to take them in every test run.

option(VELMORA_FUZZ "Build the decoders' fuzz targets as libFuzzer binaries (clang only)" OFF)

if(VELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang (make fuzz configures build-fuzz/ with clang++-14)")
  endif()
  # Every library the targets link carries the coverage counters; only the fuzz binaries link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  set_property(GLOBAL PROPERTY VELMORA_FUZZ_TARGETS "")
endif()

function(velmora_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT;MAX_LEN;MUTATIONS" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "velmora_fuzz(${name}): SOURCES is required")
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  if(NOT IS_DIRECTORY "${ARG_CORPUS}")
    message(FATAL_ERROR "velmora_fuzz(${name}): no corpus folder ${ARG_CORPUS}")
  endif()
  if(ARG_DICT)
    cmake_path(ABSOLUTE_PATH ARG_DICT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 0)
  endif()

  if(VELMORA_FUZZ)
    add_executable(${name}_fuzz ${ARG_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_LINK} velmora_testing_fuzz Threads::Threads)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    velmora_warnings(${name}_fuzz)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZ_TARGETS
      "${name}|${CMAKE_BINARY_DIR}/fuzz/${name}_fuzz|${ARG_CORPUS}|${ARG_DICT}|${ARG_MAX_LEN}")
    return()
  endif()
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name}_fuzz_replay ${ARG_SOURCES})
  target_link_libraries(${name}_fuzz_replay PRIVATE ${ARG_LINK} velmora_testing_fuzz velmora_testing_fuzz_replay
    Threads::Threads)
  velmora_warnings(${name}_fuzz_replay)
  set_target_properties(${name}_fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set(mutations)
  if(ARG_MUTATIONS)
    set(mutations "--mutations=${ARG_MUTATIONS}")
  endif()
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_fuzz_replay ${mutations} "${ARG_CORPUS}")
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  velmora_label_program(${name}_fuzz_replay unit fuzz)
endfunction()

# Called once at the end of the top CMakeLists.txt: the list scripts/run-fuzz.sh reads (one target a line: name,
# binary, corpus, dictionary, max_len; separated by "|").
function(velmora_fuzz_manifest)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY VELMORA_FUZZ_TARGETS)
  list(JOIN lines "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz/targets.txt" "${text}\n")
endfunction()
