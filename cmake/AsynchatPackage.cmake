# Debian packages, made with `cpack -G DEB` in a build tree:
#
#   asynchat-dev       the headers, the static library, the CMake package and
#                      the pkg-config file: what a program built against
#                      asynchat needs. Depends on libssl-dev, since a program
#                      linking the static library links OpenSSL too.
#   asynchat-examples  the example servers as asynchat-echo, asynchat-chat,
#                      asynchat-httpd and asynchat-kv (plain `echo` would
#                      shadow the shell's), and httpd's demo site in
#                      share/asynchat/www. Its dependencies (libssl3, libc6,
#                      libstdc++6, ...) are read off the programs by
#                      dpkg-shlibdeps (Debian's dpkg-dev).
#
# The library is packaged static only. A shared libasynchat changes its ABI
# with every 0.x release (its soname carries the minor version), so a
# runtime package now would have to be replaced, under a new name, by each
# release; until the ABI settles, programs link the archive and carry what
# they use. A build with ASYNCHAT_BUILD_SHARED=ON still installs the shared
# library from source (cmake --install), but packaging one is refused.
if(ASYNCHAT_BUILD_SHARED)
  set(CPACK_COMPONENTS_ALL "")
  message(STATUS "asynchat: the Debian packages are made from a static build only "
                 "(see cmake/AsynchatPackage.cmake)")
else()
  set(CPACK_COMPONENTS_ALL development)
  if(ASYNCHAT_BUILD_EXAMPLES)
    list(APPEND CPACK_COMPONENTS_ALL examples)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME asynchat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "asynchat")
set(CPACK_PACKAGE_CONTACT "asynchat developers <asynchat@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "event-driven, terminator-framed protocol channels over non-blocking sockets")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME asynchat-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev")
if("io_uring" IN_LIST ASYNCHAT_POLLERS)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", liburing-dev")
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "C++17 library for event-driven protocol servers and clients (development files)\n"
    "A channel derives from async_chat, picks a terminator and receives its input cut\n"
    "at it; output is queued as strings or producers. Headers, the static library,\n"
    "the CMake package (find_package(asynchat)) and the pkg-config file.")

set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME asynchat-examples)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION net)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_EXAMPLES_DESCRIPTION
    "example servers built on the asynchat library\n"
    "asynchat-echo (a line echo), asynchat-chat (a chat room), asynchat-httpd (a\n"
    "static-file HTTP/1.1 server with TLS) and asynchat-kv (a key-value store and\n"
    "its client).")

include(CPack)
