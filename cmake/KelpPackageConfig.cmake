# Package files a host's build uses to find the installed tree:
#   lib/cmake/KelpDirectIO/KelpDirectIOConfig.cmake (+ version file), for
#     find_package(KelpDirectIO CONFIG REQUIRED)
#   lib/pkgconfig/kelp-directio.pc, for pkg-config
# Both locate the tree relative to themselves, so an installed tree can be
# moved (or unpacked from the Debian package into any root) and still found.
include(CMakePackageConfigHelpers)

# The way up from each file's folder to the install prefix.
file(RELATIVE_PATH KELP_CONFIG_TO_PREFIX "/prefix/${KELP_INSTALL_CMAKEDIR}" "/prefix")
file(RELATIVE_PATH KELP_PKGCONFIG_TO_PREFIX "/prefix/${KELP_INSTALL_PKGCONFIGDIR}" "/prefix")

set(kelp_package_dir ${PROJECT_BINARY_DIR}/package-config)
configure_file(${PROJECT_SOURCE_DIR}/cmake/KelpDirectIOConfig.cmake.in
  ${kelp_package_dir}/KelpDirectIOConfig.cmake @ONLY)
write_basic_package_version_file(${kelp_package_dir}/KelpDirectIOConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${kelp_package_dir}/KelpDirectIOConfig.cmake
  ${kelp_package_dir}/KelpDirectIOConfigVersion.cmake
  DESTINATION ${KELP_INSTALL_CMAKEDIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/kelp-directio.pc.in
  ${kelp_package_dir}/kelp-directio.pc @ONLY)
install(FILES ${kelp_package_dir}/kelp-directio.pc DESTINATION ${KELP_INSTALL_PKGCONFIGDIR})
