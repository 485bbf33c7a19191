# The Debian package, made from the install rules of cmake/install.cmake by CPack:
#
#   cpack --config build/linux/CPackConfig.cmake -B build/linux/package
#
# gives build/linux/package/qvconnector_<version>_<arch>.deb, installed under /usr, whose
# dependencies (libusb, the C and C++ runtimes) dpkg-shlibdeps finds from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvconnector)
set(CPACK_PACKAGE_VENDOR "qvconnector developers")
set(CPACK_PACKAGE_CONTACT "qvconnector developers <qvconnector@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connector library for laboratory instruments")
set(CPACK_PACKAGE_DESCRIPTION "qvconnector services laboratory instruments over Ethernet (TCP) \
and USB through a plain C interface. This package holds the shared library, its header, CMake \
and pkg-config files, the command line qvctl, the instrument simulator qvsim and the udev rule \
for USB access.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for packages built against this one, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
include(CPack)
