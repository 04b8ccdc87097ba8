# Code placement of the node's packet path (opt-in: VELMORA_PACKET_PATH_ORDER, off by default).
#
# A ping's passes through a node run after 10 ms of idleness, with cold caches and TLBs: each distinct 4 KiB code
# page the pass touches costs a page walk of its own. The linker places functions in the order of the object files,
# so the few hundred functions of the packet path were spread over ~160 pages of the 6 MiB of text; grouped
# together they fit in ~100. Every function gets a section of its own, and gold's section ordering places the
# functions named in node/tarnwick/packet_path_order.txt (one `.text.<symbol>` per line, most instructions first,
# written by scripts/update-packet-path-order.sh) next to each other in that order.
#
# The list names mangled symbols, so any change of the packet path's code, of the compiler or of Boost can make
# entries stale, and the linker skips a name it does not find without a word. That is why the placement is opt-in,
# and why its test (packet_path_order.<target>) fails on any listed function the linked program lacks: the list is
# then made again with the script.
#
#   velmora_packet_path_order(TARGET): link TARGET with that order (and test the linked program for it).
#
# Only a GCC build of the product can use it: sanitizer and fuzzing builds keep their usual linker.

option(VELMORA_PACKET_PATH_ORDER "Link the node with its packet path's functions placed together (gold)" OFF)

set(VELMORA_PACKET_PATH_ORDER_FILE "${PROJECT_SOURCE_DIR}/node/tarnwick/packet_path_order.txt")

set(VELMORA_CODE_ORDER OFF)
if(VELMORA_PACKET_PATH_ORDER)
  # Asked for, it is either applied or the configuration stops: a build that silently lacked it would be measured
  # as if it had it.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR VELMORA_SANITIZE OR VELMORA_FUZZ)
    message(FATAL_ERROR "VELMORA_PACKET_PATH_ORDER needs a GCC build without sanitizers or fuzzing")
  endif()
  find_program(VELMORA_GOLD_LINKER ld.gold)
  if(NOT VELMORA_GOLD_LINKER)
    message(FATAL_ERROR "VELMORA_PACKET_PATH_ORDER needs ld.gold (binutils)")
  endif()
  set(VELMORA_CODE_ORDER ON)
  # Section names of their own are what the order file refers to; the default linker ignores them otherwise.
  add_compile_options(-ffunction-sections)
endif()

function(velmora_packet_path_order target)
  if(NOT VELMORA_CODE_ORDER)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=gold "LINKER:--section-ordering-file=${VELMORA_PACKET_PATH_ORDER_FILE}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VELMORA_PACKET_PATH_ORDER_FILE}")
  if(VELMORA_BUILD_TESTS)
    # The linked program, read back with nm: the listed functions present and placed together.
    add_test(NAME packet_path_order.${target}
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/check-packet-path-order.py
        ${VELMORA_PACKET_PATH_ORDER_FILE} $<TARGET_FILE:${target}>)
    set_tests_properties(packet_path_order.${target} PROPERTIES LABELS unit)
  endif()
endfunction()
