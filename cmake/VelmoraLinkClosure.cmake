# A layer rule the build keeps: a target's link closure (everything it links, directly or through the libraries it
# links, as its compile and link lines will see them) must not reach some libraries.
#
#   velmora_forbid_in_link_closure(TARGET <target> FORBIDDEN <lib>... REASON <text>)
#
# Checked once every target of the project is declared (at the end of the top folder), so the libraries may be
# declared in any order. Configuring fails with the path that reaches a forbidden library. Name each spelling of a
# forbidden library (Qt6::Widgets and Qt::Widgets): an imported target is seen only below the folder that found
# its package, so from the top folder most are plain names that the check compares but cannot follow. Generator
# expressions are not evaluated: every name inside one counts, whichever condition it stands under.

# The names one link item brings: itself, or each name inside a generator expression.
function(_velmora_link_item_names item out_var)
  if(item MATCHES "\\$<")
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${item}")
    set(${out_var} "${words}" PARENT_SCOPE)
  else()
    set(${out_var} "${item}" PARENT_SCOPE)
  endif()
endfunction()

function(_velmora_real_name name out_var)
  set(real "${name}")
  if(TARGET "${name}")
    get_target_property(aliased "${name}" ALIASED_TARGET)
    if(aliased)
      set(real "${aliased}")
    endif()
  endif()
  set(${out_var} "${real}" PARENT_SCOPE)
endfunction()

function(_velmora_check_link_closure target forbidden reason)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "velmora_forbid_in_link_closure: no target ${target}")
  endif()
  set(forbidden_names "")
  foreach(lib IN LISTS forbidden)
    _velmora_real_name("${lib}" real)
    list(APPEND forbidden_names "${lib}" "${real}")
  endforeach()

  _velmora_real_name("${target}" root)
  set(seen "${root}")
  set(queue "${root}")
  set(path_${root} "${target}")
  while(queue)
    list(POP_FRONT queue current)
    # The root's own link line (its PRIVATE libraries too); below it what each library passes on, which for a
    # static library includes its private libraries ($<LINK_ONLY:...>).
    set(items "")
    if(current STREQUAL root)
      get_target_property(own "${current}" LINK_LIBRARIES)
      if(own)
        list(APPEND items ${own})
      endif()
    endif()
    get_target_property(passed "${current}" INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND items ${passed})
    endif()
    foreach(item IN LISTS items)
      _velmora_link_item_names("${item}" names)
      foreach(next IN LISTS names)
        _velmora_real_name("${next}" next_real)
        if(next_real IN_LIST seen)
          continue()
        endif()
        list(APPEND seen "${next_real}")
        set(path_${next_real} "${path_${current}} -> ${next}")
        if(next IN_LIST forbidden_names OR next_real IN_LIST forbidden_names)
          message(FATAL_ERROR "${target} must not link ${next_real} (${reason}), but it does: ${path_${next_real}}")
        endif()
        if(TARGET "${next_real}")
          list(APPEND queue "${next_real}")
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()

function(velmora_forbid_in_link_closure)
  cmake_parse_arguments(ARG "" "TARGET;REASON" "FORBIDDEN" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_FORBIDDEN OR NOT ARG_REASON)
    message(FATAL_ERROR "velmora_forbid_in_link_closure: TARGET, FORBIDDEN and REASON are required")
  endif()
  # The values go into the deferred call as they are now (bracket arguments keep a list as one argument).
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
    CALL _velmora_check_link_closure [[${ARG_TARGET}]] [[${ARG_FORBIDDEN}]] [[${ARG_REASON}]])")
endfunction()
