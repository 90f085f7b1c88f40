# What `cmake --install` puts on a controller, and the Debian package made of
# it by CPack (`make package`, `make package-arm64`): the driver executable,
# its manual page, the copyright, changelog and README under
# share/doc/light-dimmer-driver, and what runs one driver per light under
# systemd: the template unit lib/systemd/system/light-dimmer-driver@.service,
# the settings all lights share in /etc/default/light-dimmer-driver (a
# conffile) and the empty directory /etc/light-dimmer-driver for each light's
# own files. Nothing else of the project is installed: not dev_core, the
# tests, benchmarks or fuzz targets.
#
# The package is the driver's own version: what LightDimmerDriver::Version()
# returns, read from its source so that the two cannot drift apart.

set(LDD_PACKAGE_NAME light-dimmer-driver)
set(LDD_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

file(STRINGS ${CMAKE_SOURCE_DIR}/drivers/light_dimmer/internal/driver/driver.cpp ldd_version_line
     REGEX "LightDimmerDriver::Version\\(\\) const \\{ return \"[0-9.]+\"; \\}")
if(NOT ldd_version_line MATCHES "return \"([0-9.]+)\"")
  message(FATAL_ERROR "packaging: cannot find the driver's version in driver.cpp")
endif()
set(LDD_VERSION ${CMAKE_MATCH_1})

# Manual page, changelog and README are installed gzip-compressed (-n: no name
# or time stamp inside, so the package is the same from build to build).
set(ldd_gz_dir ${CMAKE_BINARY_DIR}/packaging)
set(ldd_gz_files)
foreach(pair IN ITEMS "light_dimmer_driver.1|${LDD_PACKAGING_DIR}/light_dimmer_driver.1"
                      "changelog|${LDD_PACKAGING_DIR}/changelog"
                      "README.md|${CMAKE_SOURCE_DIR}/README.md")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 src)
  add_custom_command(
    OUTPUT ${ldd_gz_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ldd_gz_dir}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${src} ${ldd_gz_dir}/${name}.gz
    DEPENDS ${src}
    VERBATIM)
  list(APPEND ldd_gz_files ${ldd_gz_dir}/${name}.gz)
endforeach()
# Everything the install needs; `make package` builds only this target (the
# install does not build `all`: see CMAKE_SKIP_INSTALL_ALL_DEPENDENCY).
add_custom_target(package_contents DEPENDS ${ldd_gz_files})
add_dependencies(package_contents light_dimmer_driver)

# The install and the package build only what they hold, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS light_dimmer_driver RUNTIME DESTINATION bin)
install(FILES ${ldd_gz_dir}/light_dimmer_driver.1.gz DESTINATION share/man/man1)
install(FILES ${LDD_PACKAGING_DIR}/copyright ${ldd_gz_dir}/changelog.gz ${ldd_gz_dir}/README.md.gz
        DESTINATION share/doc/${LDD_PACKAGE_NAME})
install(FILES ${LDD_PACKAGING_DIR}/light-dimmer-driver@.service DESTINATION lib/systemd/system)
# /etc is the system's whatever the prefix; the instances' sandbox gives the
# driver read access to its configuration file only if the directory and the
# file are readable by all (the driver runs as a dynamic user).
install(FILES ${LDD_PACKAGING_DIR}/light-dimmer-driver.default
        DESTINATION /etc/default RENAME ${LDD_PACKAGE_NAME})
install(DIRECTORY DESTINATION /etc/${LDD_PACKAGE_NAME}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)

# The package. Its Depends line is what dpkg-shlibdeps finds for the shared
# libraries the executable links (for the arm64 build, run cpack with
# DEB_HOST_ARCH=arm64 so that it looks at the arm64 libraries).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${LDD_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${LDD_VERSION})
set(CPACK_PACKAGE_VENDOR "light_dimmer_driver developers")
set(LDD_PACKAGE_MAINTAINER "light_dimmer_driver maintainers <maintainers@users.noreply.c-seed-6b5476f3.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${LDD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver process for one dimmable light of a home-automation controller")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${LDD_PACKAGING_DIR}/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The maintainer scripts tell systemd about the unit (daemon-reload), stop
# the running lights on removal and restart them after an upgrade; conffiles
# names /etc/default/light-dimmer-driver, which dpkg then keeps through
# upgrades when the owner changed it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${LDD_PACKAGING_DIR}/maintainer/conffiles
    ${LDD_PACKAGING_DIR}/maintainer/postinst
    ${LDD_PACKAGING_DIR}/maintainer/prerm
    ${LDD_PACKAGING_DIR}/maintainer/postrm)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The debugging information goes into a separate package of its own
# (light-dimmer-driver-dbgsym_<version>_<arch>.ddeb, files under
# /usr/lib/debug/.build-id), as Debian's own builds do, and the package holds
# the executable stripped: CPack copies the debugging information out of the
# installed executable and then strips it (so CPACK_STRIP_FILES stays off:
# it would strip first and leave nothing to copy). The build tree keeps the
# executable as it was built. objcopy and readelf are the toolchain's, which
# read the cross-built executable too.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-pre-build.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
