include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS asynchat EXPORT asynchatTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/asynchat
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT asynchatTargets
  NAMESPACE asynchat::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/asynchat)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/asynchatConfig.cmake.in
  ${PROJECT_BINARY_DIR}/asynchatConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/asynchat)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/asynchatConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/asynchatConfig.cmake
  ${PROJECT_BINARY_DIR}/asynchatConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/asynchat)

configure_file(${PROJECT_SOURCE_DIR}/cmake/asynchat.pc.in ${PROJECT_BINARY_DIR}/asynchat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/asynchat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
