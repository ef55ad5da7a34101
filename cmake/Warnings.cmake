# Strict warnings on our own code only; third-party headers come in as system includes.
# Warnings are errors in our own builds (scripts/test and CI turn TARSEL_WERROR on), but not by
# default: a packager's build with a newer compiler must not fail on a warning that compiler
# brings first.
option(TARSEL_WERROR "Treat compiler warnings as errors" OFF)

function(tarsel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
    if(TARSEL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
