# The Debian package of the whole project: `cpack -G DEB` in the build folder (after the build).
# Include after Install.cmake: the package is made of its install components.

set(QUENLO_PACKAGE_MAINTAINER "httpd add-ons maintainers <maintainers@example.invalid>" CACHE STRING
    "Maintainer field of the .deb")

# A module built against one module API runs only in an httpd that offers that API; Debian's
# apache2-bin declares it as the virtual package apache2-api-<major magic number>, and the major
# number is read from the headers the modules were built with.
set(QUENLO_APACHE_API_MAJOR "")
if(EXISTS "${APACHE_HTTPD_INCLUDEDIR}/ap_mmn.h")
  file(STRINGS "${APACHE_HTTPD_INCLUDEDIR}/ap_mmn.h" _quenlo_mmn
       REGEX "^#define[ \t]+MODULE_MAGIC_NUMBER_MAJOR[ \t]+[0-9]+")
  if(_quenlo_mmn MATCHES "MODULE_MAGIC_NUMBER_MAJOR[ \t]+([0-9]+)")
    set(QUENLO_APACHE_API_MAJOR "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT QUENLO_APACHE_API_MAJOR)
  message(FATAL_ERROR "Cannot read MODULE_MAGIC_NUMBER_MAJOR from ${APACHE_HTTPD_INCLUDEDIR}/ap_mmn.h")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${QUENLO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUENLO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Apache httpd 2.4 add-ons: WebSocket handler, line rewrite filter, log viewer")
set(CPACK_PACKAGE_DESCRIPTION [=[
mod_quenlo serves WebSocket endpoints (draft 76 and draft 75) through plug-in
libraries; mod_pellix (a counter) and mod_brisel (an echo) are two such
plug-ins. mod_varnel rewrites response bodies line by line. mod_tessik shows
the head, the tail or all of a text file, filtered and followed as it grows.
Tavrin tells whether a TCP port accepts connections. The package also holds
the plug-in header and a pkg-config file for plug-in authors.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES OFF)

# One package made of the listed components. The `conf` component (reference copies below
# share/) stays out: the package ships the same files as conffiles in mods-available.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL modules tools plugin-dev doc apache2-conf)

set(CPACK_DEBIAN_PACKAGE_NAME "${QUENLO_PACKAGE_NAME}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "httpd")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "apache2-api-${QUENLO_APACHE_API_MAJOR}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "apache2")
# The C and C++ runtime, APR and APR-util dependencies come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Files below /etc are the administrator's once installed: list them as conffiles so that
# upgrades keep local edits.
set(_quenlo_conffiles "")
foreach(_file IN LISTS _quenlo_load_files _quenlo_conf_files)
  get_filename_component(_name "${_file}" NAME)
  string(APPEND _quenlo_conffiles "${QUENLO_APACHE_MODS_AVAILABLE}/${_name}\n")
endforeach()
if(_quenlo_conffiles)
  file(WRITE "${PROJECT_BINARY_DIR}/debian/conffiles" "${_quenlo_conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/conffiles")
endif()

include(CPack)
