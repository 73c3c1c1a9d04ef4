# Decides whether this configuration builds the tests (see ASYNCHAT_BUILD_TESTS
# in the top-level CMakeLists.txt) and sets out_var to ON or OFF. Finds
# GoogleTest when the tests are wanted; stops with the packages to install
# when they were asked for and it is missing.
function(asynchat_want_tests out_var)
  set(${out_var} OFF PARENT_SCOPE)
  string(TOUPPER "${ASYNCHAT_BUILD_TESTS}" mode)
  if(mode STREQUAL "AUTO")
    set(required OFF)
  elseif(ASYNCHAT_BUILD_TESTS)
    set(required ON)
  else()
    return()
  endif()
  if(NOT ASYNCHAT_TOP_LEVEL)
    if(required)
      message(STATUS "asynchat: ASYNCHAT_BUILD_TESTS is ignored when asynchat is a subproject")
    endif()
    return()
  endif()

  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(install_hint "install the Debian packages libgtest-dev libgmock-dev (apt-get install libgtest-dev libgmock-dev)")
    if(required)
      message(FATAL_ERROR
              "ASYNCHAT_BUILD_TESTS is ON but GoogleTest was not found: ${install_hint}, "
              "or configure with -DASYNCHAT_BUILD_TESTS=OFF to build without the tests.")
    endif()
    message(STATUS "asynchat: GoogleTest not found, so the tests are not built. To build them, "
                   "${install_hint}; -DASYNCHAT_BUILD_TESTS=OFF leaves them out without this note.")
    return()
  endif()
  set(${out_var} ON PARENT_SCOPE)
endfunction()
