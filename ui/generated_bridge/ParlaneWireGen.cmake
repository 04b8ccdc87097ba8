# Runs the binding generator over the one function table. Both the bridge (ui/generated_bridge) and the stand-in
# core (platform/libparlane) generate their side from it, each into its own build folder.
#
#   parlane_wire_generate(abi|bridge|core OUT_DIR <dir> OUTPUTS <files...>)
set(PARLANE_WIRE_TABLE "${CMAKE_CURRENT_LIST_DIR}/wire_functions.table")
set(PARLANE_WIRE_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/tools/gen_wire.py")
set(PARLANE_WIRE_ABI_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/abi/include")

function(parlane_wire_generate what)
  cmake_parse_arguments(ARG "" "OUT_DIR" "OUTPUTS" ${ARGN})
  add_custom_command(
    OUTPUT ${ARG_OUTPUTS}
    COMMAND /usr/bin/python3 "${PARLANE_WIRE_GENERATOR}" "${PARLANE_WIRE_TABLE}" ${what} "${ARG_OUT_DIR}"
    DEPENDS "${PARLANE_WIRE_TABLE}" "${PARLANE_WIRE_GENERATOR}"
    COMMENT "Generating the ${what} side of the native-core binding"
    VERBATIM)
endfunction()
