# Runs the binding generator over the one function table. The ABI target (platform_parlane_abi) generates the C
# prototypes once; the bridge (ui/bridge) and the stand-in core (platform/libparlane) generate their own side from
# the same table, each into its own build folder, so the two cannot drift.
#
#   parlane_wire_generate(abi|bridge|core OUT_DIR <dir> OUTPUTS <files...>)
function(parlane_wire_generate what)
  cmake_parse_arguments(ARG "" "OUT_DIR" "OUTPUTS" ${ARGN})
  set(table "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/wire_functions.table")
  set(generator "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tools/gen_wire.py")
  add_custom_command(
    OUTPUT ${ARG_OUTPUTS}
    COMMAND /usr/bin/python3 "${generator}" "${table}" ${what} "${ARG_OUT_DIR}"
    DEPENDS "${table}" "${generator}"
    COMMENT "Generating the ${what} side of the native-core binding"
    VERBATIM)
endfunction()
