# The Debian package, built by scripts/package: what `cmake --install` puts under /usr (the
# program, its desktop entry and icons, the manual page, the copyright and changelog files),
# named tarsel_<version>_amd64.deb.
include(GNUInstallDirs)

set(TARSEL_PACKAGE_MAINTAINER "tarsel developers <tarsel@example.org>"
    CACHE STRING "The package's Maintainer field")

# The changelog's one entry carries the project's version; its date is the build's, or
# SOURCE_DATE_EPOCH for a reproducible package.
string(TIMESTAMP TARSEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    COMMENT "Compressing the changelog")
add_custom_target(tarsel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarsel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarsel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${TARSEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "compact a Firebird database file by a backup and a restore")
# One string: lines of at most 80 characters, as the control file wants them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tarsel has the Firebird service manager back a database up and restore the\n"
    "backup into a new database file, checks the restored database and puts it in\n"
    "place of the original, showing the file's size before and after. One window\n"
    "with a Polish interface, and an unattended mode for cron or a systemd timer\n"
    "that logs each run to the system log.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links come from dpkg-shlibdeps; the client library is loaded at run
# time, so it and the embedded engine are named here, with Qt's translations of its dialogs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The embedded engine is the one of the client library's series: Firebird 3's on Debian 12,
# Firebird 4's on Debian 13 (whose libfbclient2 loads no other).
set(TARSEL_FIREBIRD_SERIES 3.0)
file(REAL_PATH "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libfbclient.so.2" TARSEL_FBCLIENT)
if(TARSEL_FBCLIENT MATCHES "libfbclient\\.so\\.([0-9]+\\.[0-9]+)\\.")
    set(TARSEL_FIREBIRD_SERIES ${CMAKE_MATCH_1})
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libfbclient2, firebird${TARSEL_FIREBIRD_SERIES}-server-core, qt6-translations-l10n")
set(CPACK_STRIP_FILES ON)
# Control files with the modes dpkg and lintian expect.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
