# The Debian package kelp-directio, made by CPack from the install rules:
#   /usr/bin/kelp-restore
#   /usr/lib/kelp-directio/       the plug-in and the host libraries, side by
#                                 side so that their RUNPATH $ORIGIN resolves
#   /usr/include/kelp-directio/   the host headers
#   /usr/lib/cmake/KelpDirectIO/, /usr/lib/pkgconfig/kelp-directio.pc
#   /usr/share/man/man1/kelp-restore.1.gz, /usr/share/doc/kelp-directio/
#   /usr/share/bash-completion/completions/kelp-restore
# ./dev package runs cpack with this configuration into build/package/.
set(KELP_DEBIAN_DOCDIR share/doc/kelp-directio)

# Debian keeps a copyright file and a compressed changelog per package (a
# native package: changelog.gz).
set(kelp_debian_changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${kelp_debian_changelog}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${kelp_debian_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(kelp_debian_docs ALL DEPENDS ${kelp_debian_changelog})
install(FILES cmake/debian/copyright ${kelp_debian_changelog} DESTINATION ${KELP_DEBIAN_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelp-directio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KelpDirectIO maintainers")
set(CPACK_PACKAGE_CONTACT "KelpDirectIO maintainers <maintainers@users.noreply.c-seed-9ca5cbaa.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restore plug-in libKelpDirectIO.so and the kelp-restore tool")
set(CPACK_PACKAGE_DESCRIPTION
  "libKelpDirectIO.so is a restore-side plug-in that a host restore service\n\
loads at run time: it places restored bytes in the caller's memory or hands\n\
them to a callback, reduces Windows backup streams to their $DATA bytes and\n\
merges Hyper-V extents under a sector bitmap.\n\
\n\
This package holds the plug-in with stand-ins for the host libraries it runs\n\
against, the headers, CMake and pkg-config files a host builds with, and\n\
kelp-restore, a command-line host that restores files, backup streams and\n\
extent chains through the plug-in.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the private folder holds the
# package's own libraries. The headers use Boost's smart pointers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${KELP_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-dev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
