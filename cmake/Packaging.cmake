# The Debian package (scripts/package): cpack -G DEB in a build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${WACOM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Wacom USB tablet add-on developers")
set(CPACK_PACKAGE_CONTACT "${WACOM_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver for old Wacom USB tablets, run by a stand-in input server")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A BeOS input server add-on that drives the Wacom Graphire, Graphire2, Intuos,\n"
       "Intuos2 and PL tablets over USB, with what makes it run on Linux: a stand-in\n"
       "for the BeOS kits, a raw USB driver over usbfs, and input-host, which loads the\n"
       "add-on, prints the pointer messages it sends, replays and records tablets, and\n"
       "draws a picture of a session.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WACOM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# Files under /usr are root's, whatever the building user.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
