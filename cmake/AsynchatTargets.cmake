# What every target built from the project's own code gets: warnings as
# errors and, with ASYNCHAT_SANITIZE, AddressSanitizer and
# UndefinedBehaviorSanitizer (with ASYNCHAT_TSAN, ThreadSanitizer). Set target by target rather than for the whole
# directory tree, so that imported and third-party targets (GoogleTest, the
# benchmark peers' libraries) keep their own flags. UBSan findings abort, so
# that a test run fails on them instead of printing and going on.
function(asynchat_own_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ASYNCHAT_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                                             -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    # Used when the target is linked: executables and the shared library. A
    # static library has no link step; the programs that link it carry the
    # runtime.
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  # ThreadSanitizer, for the tests that use threads (scripts/test builds only
  # those); findings fail the run.
  if(ASYNCHAT_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# The poller backends named in ARGN: sets out_var to their sources
# (src/<name>_poller.cpp) and writes the table src/pollers.cpp includes,
# ASYNCHAT_POLLER(<name>) for each, into the build tree's generated/ (which
# every library target built from ASYNCHAT_SOURCES has on its include path,
# through ASYNCHAT_GENERATED_DIR).
function(asynchat_poller_table out_var)
  set(table "")
  set(sources "")
  foreach(name IN LISTS ARGN)
    string(APPEND table "ASYNCHAT_POLLER(${name})\n")
    list(APPEND sources src/${name}_poller.cpp)
  endforeach()
  set(dir ${PROJECT_BINARY_DIR}/generated)
  file(CONFIGURE OUTPUT ${dir}/pollers.inc CONTENT "${table}")
  set(ASYNCHAT_GENERATED_DIR ${dir} PARENT_SCOPE)
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# Link-time optimisation of the library (ASYNCHAT_LTO, GCC, optimised
# configurations only, never with a sanitizer): the hot paths cross files
# (async_chat's framing asks the dispatcher, which asks its connection, for
# every unit), and only the link can inline those calls. The objects are
# fat: beside the intermediate code they carry ordinary machine code, so the
# static archive and its installed copy still link into a program built
# without LTO; programs of this build tree link with -flto and get the
# inlined library.
function(asynchat_lto target)
  if(NOT ASYNCHAT_LTO OR ASYNCHAT_SANITIZE OR ASYNCHAT_TSAN
     OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_options(${target} PRIVATE "$<${optimised}:-flto=auto;-ffat-lto-objects>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE "$<${optimised}:-flto=auto>")
  else()
    target_link_options(${target} INTERFACE "$<BUILD_INTERFACE:$<${optimised}:-flto=auto>>")
  endif()
endfunction()
