# Run with cmake -P. Configures SOURCE_DIR (or a copy of it) in WORK_DIR once
# per case below and checks the outcome: whether configuring succeeded,
# what it said, and whether the tests were set up. Inputs: SOURCE_DIR,
# WORK_DIR, C_COMPILER, CXX_COMPILER.
cmake_minimum_required(VERSION 3.20)

foreach(var SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(no_gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
set(apt_hint "libgtest-dev libgmock-dev")

# A copy of the source tree without build trees, for the cases that change it.
function(copy_tree dest)
  file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^(build.*|\\.git)$")
      file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${dest})
    endif()
  endforeach()
endfunction()

# check(NAME name [TREE copy|parent] [REMOVE file...] ARGS args...
#       EXPECT ok|fail [SAYS text...] [NOT_SAYS text...] [TESTS yes|no])
function(check)
  cmake_parse_arguments(PARSE_ARGV 0 c "" "NAME;TREE;EXPECT;TESTS" "REMOVE;ARGS;SAYS;NOT_SAYS")
  set(source ${SOURCE_DIR})
  set(build ${WORK_DIR}/${c_NAME}/build)
  set(tests_dir ${build}/tests)
  if(c_TREE STREQUAL "copy")
    set(source ${WORK_DIR}/${c_NAME}/src)
    copy_tree(${source})
    foreach(f IN LISTS c_REMOVE)
      file(REMOVE ${source}/${f})
    endforeach()
  elseif(c_TREE STREQUAL "parent")
    # An application that adds asynchat as a subdirectory.
    set(source ${WORK_DIR}/${c_NAME}/app)
    file(MAKE_DIRECTORY ${source})
    file(WRITE ${source}/CMakeLists.txt
         "cmake_minimum_required(VERSION 3.20)\nproject(app LANGUAGES C CXX)\n"
         "enable_testing()\nadd_subdirectory(\"${SOURCE_DIR}\" asynchat)\n")
    set(tests_dir ${build}/asynchat/tests)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${build} -DCMAKE_C_COMPILER=${C_COMPILER}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${c_ARGS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  set(problems "")
  if(c_EXPECT STREQUAL "ok" AND NOT rc EQUAL 0)
    string(APPEND problems " configuring failed (${rc});")
  elseif(c_EXPECT STREQUAL "fail" AND rc EQUAL 0)
    string(APPEND problems " configuring succeeded;")
  endif()
  foreach(text IN LISTS c_SAYS)
    string(FIND "${flat}" "${text}" at)
    if(at EQUAL -1)
      string(APPEND problems " no \"${text}\" in the output;")
    endif()
  endforeach()
  foreach(text IN LISTS c_NOT_SAYS)
    string(FIND "${flat}" "${text}" at)
    if(NOT at EQUAL -1)
      string(APPEND problems " \"${text}\" in the output;")
    endif()
  endforeach()
  if(c_TESTS STREQUAL "no" AND EXISTS ${tests_dir})
    string(APPEND problems " the tests were set up;")
  elseif(c_TESTS STREQUAL "yes" AND NOT EXISTS ${tests_dir})
    string(APPEND problems " the tests were not set up;")
  endif()
  if(problems)
    message(FATAL_ERROR "${c_NAME}:${problems}\n${out}")
  endif()
  message(STATUS "${c_NAME}: ok")
  file(REMOVE_RECURSE ${WORK_DIR}/${c_NAME})
endfunction()

# Without GoogleTest a plain configure works (and says why there are no
# tests); asking for the tests then fails with what to install.
check(NAME default_without_gtest ARGS ${no_gtest} EXPECT ok TESTS no
      SAYS "GoogleTest not found, so the tests are not built" ${apt_hint})
check(NAME tests_on_without_gtest ARGS -DASYNCHAT_BUILD_TESTS=ON ${no_gtest} EXPECT fail
      SAYS "ASYNCHAT_BUILD_TESTS is ON but GoogleTest was not found" ${apt_hint}
           "-DASYNCHAT_BUILD_TESTS=OFF")
check(NAME tests_off_without_gtest ARGS -DASYNCHAT_BUILD_TESTS=OFF ${no_gtest} EXPECT ok
      TESTS no NOT_SAYS "GoogleTest")
# With GoogleTest at hand (this test runs in a build that has the tests).
check(NAME tests_on ARGS -DASYNCHAT_BUILD_TESTS=ON EXPECT ok TESTS yes)
check(NAME subproject TREE parent ARGS -DASYNCHAT_BUILD_TESTS=ON EXPECT ok TESTS no
      SAYS "ignored when asynchat is a subproject")
# A file the build lists that is gone stops the configure instead of
# quietly dropping a test or an example.
check(NAME missing_test_source TREE copy REMOVE tests/framing_test.cpp
      ARGS -DASYNCHAT_BUILD_TESTS=ON EXPECT fail SAYS "framing_test.cpp")
check(NAME missing_example TREE copy REMOVE examples/chat/CMakeLists.txt
      ARGS -DASYNCHAT_BUILD_TESTS=OFF EXPECT fail SAYS "examples/chat")

file(REMOVE_RECURSE ${WORK_DIR})
