include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Everything here is the "development" component: what a program built
# against asynchat needs (cmake/AsynchatPackage.cmake makes it a package).
install(TARGETS asynchat EXPORT asynchatTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/asynchat
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT asynchatTargets
  NAMESPACE asynchat::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/asynchat COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/asynchatConfig.cmake.in
  ${PROJECT_BINARY_DIR}/asynchatConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/asynchat)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/asynchatConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/asynchatConfig.cmake
  ${PROJECT_BINARY_DIR}/asynchatConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/asynchat COMPONENT development)

# The pc file finds its prefix relative to its own directory, so that the
# installed tree is right wherever it lands (cmake --install --prefix, DESTDIR,
# a moved tree) and not only at the prefix chosen when configuring.
set(ASYNCHAT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(ASYNCHAT_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(ASYNCHAT_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(ASYNCHAT_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pc_dir_to_prefix /${ASYNCHAT_PC_DIR} /)
  string(REGEX REPLACE "/$" "" pc_dir_to_prefix "${pc_dir_to_prefix}")
  set(ASYNCHAT_PC_PREFIX "\${pcfiledir}/${pc_dir_to_prefix}")
  set(ASYNCHAT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ASYNCHAT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A shared library's programs see its exported declarations as such.
set(ASYNCHAT_PC_DEFINES "")
if(ASYNCHAT_BUILD_SHARED)
  set(ASYNCHAT_PC_DEFINES " -DASYNCHAT_SHARED")
endif()
# OpenSSL stays out of the public headers. A shared library carries its own
# link to it (Requires.private); a static archive's users must link it
# themselves, and a plain `pkg-config --libs asynchat` has to say so.
get_target_property(ASYNCHAT_TYPE asynchat TYPE)
if(ASYNCHAT_TYPE STREQUAL "SHARED_LIBRARY")
  set(ASYNCHAT_PC_REQUIRES "Requires.private")
else()
  set(ASYNCHAT_PC_REQUIRES "Requires")
endif()
# The io_uring backend's liburing, the same way.
set(ASYNCHAT_PC_URING "")
if("io_uring" IN_LIST ASYNCHAT_POLLERS)
  set(ASYNCHAT_PC_URING ", liburing")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/asynchat.pc.in ${PROJECT_BINARY_DIR}/asynchat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/asynchat.pc DESTINATION ${ASYNCHAT_PC_DIR}
  COMPONENT development)
