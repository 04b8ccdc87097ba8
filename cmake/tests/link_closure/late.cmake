# A library declared after the rule, in a folder of its own, that reaches the widgets through a library of the
# first folder.
if(CASE STREQUAL "declared_after_the_rule")
  add_library(late STATIC "${CMAKE_BINARY_DIR}/empty.c")
  target_link_libraries(late PRIVATE engine)
endif()
