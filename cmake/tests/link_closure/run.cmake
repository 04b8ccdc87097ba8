cmake_minimum_required(VERSION 3.25)
# Configures the fixture once per case and checks the rule's verdict: a clean closure configures, every other way
# of reaching the forbidden library fails with the path that reaches it.
#   cmake -DFIXTURE=<dir> -DWORK=<dir> -P run.cmake
set(cases
  "clean||"
  "public|Qt6::Widgets|models -> common -> engine -> Qt6::Widgets"
  "private_of_a_static_library|Qt6::Widgets|models -> common -> engine -> Qt6::Widgets"
  "private_of_the_target|Qt6::Widgets|models -> engine -> Qt6::Widgets"
  "versionless_name|Qt::Widgets|models -> common -> Qt::Widgets"
  "generator_expression|Qt6::Widgets|models -> common -> Qt6::Widgets"
  "declared_after_the_rule|Qt6::Widgets|models -> common -> late -> engine -> Qt6::Widgets")
set(failures 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 lib)
  list(GET parts 2 path)
  file(REMOVE_RECURSE "${WORK}/${name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${FIXTURE}" -B "${WORK}/${name}" -G Ninja -DCASE=${name}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(path STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: a closure without the library failed to configure:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
    string(FIND "${flat}" "models must not link ${lib} (models draw nothing), but it does: ${path}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected the configure to fail naming ${path}; exit ${rc}:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the link-closure rule went wrong")
endif()
