# Warnings are errors on the project's own code only; targets of peers and
# third-party code keep their own settings.
function(asynchat_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
