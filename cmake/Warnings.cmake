# Strict warnings on our own code only; third-party headers come in as system includes.
function(tarsel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
endfunction()
