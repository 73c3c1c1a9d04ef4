# Run with cmake -P. Installs the build tree BUILD_DIR into WORK_DIR/prefix,
# checks what was installed, then builds the programs in CONSUMER_DIR against
# that prefix twice, through find_package() and through pkg-config, both as
# C++20, and runs both builds.
#
# Inputs: BUILD_DIR, SHARED (whether BUILD_DIR builds a shared library),
# CXX_COMPILER, C_COMPILER, BUILD_TYPE, SANITIZE, CONSUMER_DIR, WORK_DIR,
# SOURCE_DIR (the project's source tree), VERSION and SOVERSION (the
# library's). With BUILD_SHARED_COPY set, the script first configures and
# builds the library alone from SOURCE_DIR as a shared library, and installs
# that instead of BUILD_DIR.
cmake_minimum_required(VERSION 3.20)

foreach(var CXX_COMPILER C_COMPILER CONSUMER_DIR WORK_DIR SOURCE_DIR VERSION SOVERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE RelWithDebInfo)
endif()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Runs a command; stops with its output if it fails. The output is left in
# the variable named by OUT when given.
function(run step)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed (${rc}):\n${arg_COMMAND}\n${out}")
  endif()
  message(STATUS "${step}: ok")
  if(arg_OUT)
    set(${arg_OUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# A sanitized library needs its runtime in every program linked with it.
set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()

# --- the shared variant: the library alone, configured and built here

if(BUILD_SHARED_COPY)
  set(BUILD_DIR ${WORK_DIR}/library)
  set(SHARED ON)
  run("configure the shared library"
      COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
              -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
              -DASYNCHAT_BUILD_SHARED=ON -DASYNCHAT_BUILD_TESTS=OFF
              -DASYNCHAT_BUILD_EXAMPLES=OFF -DASYNCHAT_SANITIZE=${SANITIZE})
  run("build the shared library"
      COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --config ${BUILD_TYPE} --parallel 4)
endif()
if(NOT BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()

# --- install and look at what arrived

run("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                      --config ${BUILD_TYPE})

# Exactly the public headers: every one of include/asynchat, nothing from src/.
file(GLOB_RECURSE public_headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*)
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT public_headers)
list(SORT installed_headers)
if(NOT public_headers OR NOT installed_headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers [${installed_headers}] are not the public ones "
                      "[${public_headers}]")
endif()

file(GLOB_RECURSE config_file ${prefix}/*/asynchatConfig.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/pkgconfig/asynchat.pc)
if(NOT config_file OR NOT pc_file)
  message(FATAL_ERROR "package files missing: config [${config_file}] pkg-config [${pc_file}]")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)

# The library itself: an archive, or a shared object with its version links,
# a soname that changes with the ABI, and only the public names exported.
file(GLOB archives ${libdir}/libasynchat.a)
file(GLOB shared_objects ${libdir}/libasynchat.so*)
if(NOT SHARED)
  if(NOT archives OR shared_objects)
    message(FATAL_ERROR "want libasynchat.a only in ${libdir}: [${archives}] [${shared_objects}]")
  endif()
else()
  set(real ${libdir}/libasynchat.so.${VERSION})
  if(archives OR IS_SYMLINK ${real} OR NOT EXISTS ${real})
    message(FATAL_ERROR "want libasynchat.so.${VERSION} and no archive in ${libdir}: "
                        "[${archives}] [${shared_objects}]")
  endif()
  foreach(link libasynchat.so.${SOVERSION} libasynchat.so)
    if(NOT IS_SYMLINK ${libdir}/${link})
      message(FATAL_ERROR "${libdir}/${link} is not a link to the library")
    endif()
  endforeach()
  find_program(READELF readelf REQUIRED)
  run("soname" COMMAND ${READELF} -d ${real} OUT dynamic)
  if(NOT dynamic MATCHES "Library soname: \\[libasynchat\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "the soname is not libasynchat.so.${SOVERSION}:\n${dynamic}")
  endif()
  find_program(NM nm REQUIRED)
  run("exported symbols" COMMAND ${NM} -D -C --defined-only ${real} OUT exported)
  foreach(name "asynchat::dispatcher::dispatcher(int)" "asynchat::async_chat::handle_read()"
               "asynchat::simple_producer::more" "asynchat::event_loop::run(asynchat::event_loop::run_mode)"
               "asynchat::set_debug_stream(" " srv_internal_dbgprintf")
    string(FIND "${exported}" "${name}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the shared library does not export ${name}:\n${exported}")
    endif()
  endforeach()
  # Internals stay hidden: no symbol of asynchat::detail (its functions,
  # vtables, typeinfo) is exported.
  if(exported MATCHES "(^|\n)[0-9a-f]+ [A-Za-z] ([a-z ]+ for )?asynchat::detail::[^\n]*")
    message(FATAL_ERROR "the shared library exports internals: ${CMAKE_MATCH_0}")
  endif()
endif()

# Where a program built without an rpath (the pkg-config builds) finds a
# shared library at run time. CMake gives its builds an rpath.
set(run_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})

# --- a separate CMake project, through find_package()

set(cmake_build ${WORK_DIR}/with-cmake)
string(REPLACE ";" " " sanitize_string "${sanitize_flags}")
run("configure consumer"
    COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${cmake_build}
            -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
            -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${sanitize_string}"
            "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_string}"
    OUT configure_log)
string(FIND "${configure_log}" "asynchat package: ${prefix}/" found_in_prefix)
if(found_in_prefix EQUAL -1)
  message(FATAL_ERROR "find_package(asynchat) did not use the scratch prefix:\n${configure_log}")
endif()
run("build consumer" COMMAND ${CMAKE_COMMAND} --build ${cmake_build} --config ${BUILD_TYPE})
foreach(program consumer consumer_traces)
  run("run ${program}" COMMAND ${cmake_build}/${program} OUT reply)
  message(STATUS "${reply}")
endforeach()

# --- the same programs, with the flags pkg-config gives

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run("pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs asynchat OUT pc_flags)
string(STRIP "${pc_flags}" pc_flags)
message(STATUS "pkg-config flags: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")

# Every path pkg-config names must lead into the scratch prefix.
file(REAL_PATH ${prefix} real_prefix)
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-[IL](.+)$")
    file(REAL_PATH ${CMAKE_MATCH_1} real_dir)
    string(FIND "${real_dir}/" "${real_prefix}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "pkg-config points outside the prefix: ${flag}")
    endif()
  elseif(flag MATCHES "^-std=")
    # The headers need C++17 or later; which one is the program's choice.
    message(FATAL_ERROR "pkg-config sets the language standard: ${flag}")
  endif()
endforeach()
if(NOT "-lasynchat" IN_LIST pc_flags)
  message(FATAL_ERROR "pkg-config does not link asynchat: ${pc_flags}")
endif()
if(SHARED AND NOT "-DASYNCHAT_SHARED" IN_LIST pc_flags)
  message(FATAL_ERROR "pkg-config does not say the library is shared: ${pc_flags}")
elseif(NOT SHARED AND "-DASYNCHAT_SHARED" IN_LIST pc_flags)
  message(FATAL_ERROR "pkg-config calls a static library shared: ${pc_flags}")
endif()

# The program's standard comes first, as a program's own flags do, so that a
# standard in pkg-config's flags would take its place and fail the build.
foreach(program main traces)
  set(pc_program ${WORK_DIR}/consumer-${program}-pkg-config)
  run("build ${program}.cpp with pkg-config flags"
      COMMAND ${CXX_COMPILER} -std=c++20 -DCONSUMER_CPLUSPLUS=202002L ${sanitize_flags}
              ${CONSUMER_DIR}/${program}.cpp -o ${pc_program} ${pc_flags})
  run("run the pkg-config build of ${program}.cpp" COMMAND ${run_env} ${pc_program})
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
