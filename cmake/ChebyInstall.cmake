# Installs the CMake package "cheby": find_package(cheby CONFIG REQUIRED)
# then link cheby::cheby.
include(CMakePackageConfigHelpers)

install(TARGETS cheby EXPORT chebyTargets)
install(EXPORT chebyTargets
  NAMESPACE cheby::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cheby)
configure_package_config_file(cmake/chebyConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/chebyConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cheby)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/chebyConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/chebyConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/chebyConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cheby)
