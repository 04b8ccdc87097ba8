# Warning set shared by every target of the repository.
set(VELMORA_WARNINGS
  -Wall -Wextra -Wshadow -Wformat=2 -Wvla -Wsuggest-override
  -Wnon-virtual-dtor -Wcast-qual -Wpointer-arith -Wundef)

function(velmora_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VELMORA_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wformat=2>)
  if(VELMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VELMORA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The sanitizers' checks hide from g++ 12's flow analysis which paths set a variable: at -O1 it reports values
    # in std::regex, std::function and std::variant as maybe uninitialised that the plain build proves are set.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# Qt code is built with the strict string and keyword defines.
function(velmora_qt_strict target)
  target_compile_definitions(${target} PRIVATE QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_KEYWORDS
    QT_NO_URL_CAST_FROM_STRING QT_USE_QSTRINGBUILDER)
endfunction()
