# What `cmake --install` puts on a controller: the driver executable and its
# manual page. The Debian package (debian/, built by dpkg-buildpackage) is
# made of this install and adds the rest from debian/: the template unit,
# /etc/default/light-dimmer-driver, /etc/light-dimmer-driver/, the copyright
# and changelog. Nothing else of the project is installed: not dev_core, the
# tests, benchmarks or fuzz targets.

# The install builds only what it holds, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)
install(TARGETS light_dimmer_driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/light_dimmer_driver.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
