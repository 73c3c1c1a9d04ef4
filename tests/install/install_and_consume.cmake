# Run with cmake -P. Installs the build tree BUILD_DIR into WORK_DIR/prefix,
# checks what was installed, then builds the program in CONSUMER_DIR against
# that prefix twice, through find_package() and through pkg-config, and runs
# both builds. Inputs: BUILD_DIR, CXX_COMPILER, BUILD_TYPE, SANITIZE,
# CONSUMER_DIR, WORK_DIR, SOURCE_DIR (the project's source tree).
cmake_minimum_required(VERSION 3.20)

foreach(var BUILD_DIR CXX_COMPILER CONSUMER_DIR WORK_DIR SOURCE_DIR)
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
run("run consumer" COMMAND ${cmake_build}/consumer OUT reply)
message(STATUS "${reply}")

# --- the same program, with the flags pkg-config gives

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
  endif()
endforeach()
if(NOT "-lasynchat" IN_LIST pc_flags)
  message(FATAL_ERROR "pkg-config does not link asynchat: ${pc_flags}")
endif()

set(pc_program ${WORK_DIR}/consumer-pkg-config)
run("build with pkg-config flags"
    COMMAND ${CXX_COMPILER} ${sanitize_flags} ${CONSUMER_DIR}/main.cpp -o ${pc_program}
            ${pc_flags})
run("run pkg-config build" COMMAND ${pc_program})

file(REMOVE_RECURSE ${WORK_DIR})
