# Where `cmake --install` puts things, for a plain prefix, a DESTDIR staging tree and debian/rules alike.
#
# Components: `modules` (httpd modules and WebSocket plug-ins), `tools` (Tavrin), `plugin-dev`
# (plug-in header and pkg-config file), `doc` (documentation, man page, example plug-in),
# `conf` (reference copies of the httpd configuration snippets below share/) and `apache2-conf`
# (the same snippets in Debian's /etc/apache2/mods-available: installed only when asked for by
# name, as `cmake --install build --component apache2-conf` does; the Debian packages install
# the same files with dh_apache2).
include(GNUInstallDirs)

set(QUENLO_PACKAGE_NAME "quenlo-httpd-addons")

# httpd loads modules from the folder apxs calls LIBEXECDIR. A folder below /usr becomes a path
# relative to the prefix, so that `--prefix /some/stage` and DESTDIR land in the staging tree
# and a prefix of /usr lands exactly where httpd looks.
if(APACHE_HTTPD_LIBEXECDIR MATCHES "^/usr/(.+)$")
  set(_quenlo_moduledir "${CMAKE_MATCH_1}")
else()
  set(_quenlo_moduledir "${APACHE_HTTPD_LIBEXECDIR}")
endif()
set(QUENLO_INSTALL_MODULEDIR "${_quenlo_moduledir}" CACHE STRING
    "Install folder of the httpd modules (relative to the prefix unless absolute)")
# Plug-ins are libraries that mod_quenlo loads, not httpd modules: they get a folder of their own,
# so that httpd's module folder holds only what LoadModule can load.
set(QUENLO_INSTALL_PLUGINDIR "lib/quenlo/plugins" CACHE STRING
    "Install folder of the WebSocket plug-ins (relative to the prefix unless absolute)")
# The header's name carries the module's prefix, so it goes straight into include/ where
# plug-ins find it as "quenlo_plugin.h" without any flag.
set(QUENLO_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
# The pkg-config file holds no library path, so it is architecture-independent and goes to
# share/pkgconfig, which pkg-config searches by default on Debian.
set(QUENLO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_DATADIR}/pkgconfig")
set(QUENLO_INSTALL_CONFDIR "${CMAKE_INSTALL_DATADIR}/${QUENLO_PACKAGE_NAME}/mods-available")
set(QUENLO_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/${QUENLO_PACKAGE_NAME}")
set(QUENLO_APACHE_MODS_AVAILABLE "/etc/apache2/mods-available")

set(_quenlo_src "${PROJECT_SOURCE_DIR}")

# --- Binaries -----------------------------------------------------------------------------------
foreach(module mod_quenlo mod_varnel mod_tessik)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION "${QUENLO_INSTALL_MODULEDIR}" COMPONENT modules)
  endif()
endforeach()
foreach(plugin mod_pellix mod_brisel mod_channels)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION "${QUENLO_INSTALL_PLUGINDIR}" COMPONENT modules)
  endif()
endforeach()
if(TARGET Tavrin)
  install(TARGETS Tavrin RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
endif()

# --- Plug-in development ------------------------------------------------------------------------
set(_quenlo_header "${_quenlo_src}/websocket/include/quenlo/quenlo_plugin.h")
if(EXISTS "${_quenlo_header}")
  install(FILES "${_quenlo_header}" DESTINATION "${QUENLO_INSTALL_INCLUDEDIR}" COMPONENT plugin-dev)

  # Relative paths from the .pc file's own folder keep the installed tree relocatable: the same
  # file works under /usr, under a --prefix and inside a DESTDIR staging tree. QUENLO_RELOCATABLE_PKGCONFIG
  # (CMakeLists.txt) off gives the plain prefix instead, for a package installed at it only.
  if(IS_ABSOLUTE "${QUENLO_INSTALL_PKGCONFIGDIR}")
    message(FATAL_ERROR "QUENLO_INSTALL_PKGCONFIGDIR must be relative to the prefix")
  endif()
  if(QUENLO_RELOCATABLE_PKGCONFIG)
    file(RELATIVE_PATH PC_TO_PREFIX "/prefix/${QUENLO_INSTALL_PKGCONFIGDIR}" "/prefix")
    string(REGEX REPLACE "/$" "" PC_TO_PREFIX "${PC_TO_PREFIX}")
    set(PC_PREFIX "\${pcfiledir}/${PC_TO_PREFIX}")
  else()
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  endif()
  set(PC_INCLUDEDIR "\${prefix}/${QUENLO_INSTALL_INCLUDEDIR}")
  if(IS_ABSOLUTE "${QUENLO_INSTALL_PLUGINDIR}")
    set(PC_PLUGINDIR "${QUENLO_INSTALL_PLUGINDIR}")
  else()
    set(PC_PLUGINDIR "\${prefix}/${QUENLO_INSTALL_PLUGINDIR}")
  endif()
  # Only when the header pulls in APR do plug-in authors need APR's include folder too.
  file(READ "${_quenlo_header}" _quenlo_header_text)
  set(PC_REQUIRES "")
  if(_quenlo_header_text MATCHES "#[ \t]*include[ \t]*[<\"]apr")
    set(PC_REQUIRES "Requires: apr-1")
  endif()
  set(_quenlo_pc "${PROJECT_BINARY_DIR}/pkgconfig/quenlo-plugin.pc")
  file(WRITE "${_quenlo_pc}.in" [=[
prefix=@PC_PREFIX@
includedir=@PC_INCLUDEDIR@
plugindir=@PC_PLUGINDIR@

Name: quenlo-plugin
Description: Plug-in interface of mod_quenlo, the WebSocket handler module for Apache httpd 2.4
Version: @PROJECT_VERSION@
@PC_REQUIRES@
Cflags: -I${includedir}
]=])
  configure_file("${_quenlo_pc}.in" "${_quenlo_pc}" @ONLY)
  install(FILES "${_quenlo_pc}" DESTINATION "${QUENLO_INSTALL_PKGCONFIGDIR}" COMPONENT plugin-dev)
endif()

# --- httpd configuration ------------------------------------------------------------------------
# conf/NAME.load and conf/NAME.conf in the shape a2enmod expects, for each module that is built.
# They name the places the Debian packages use (module folder, plug-in folder, documentation),
# so dh_apache2 and a2enmod take them as they stand; the reference copies below share/ name the
# places this install really uses instead (substituted at install time, when the prefix is
# known), so a staged or /usr/local tree can be tried with Include.
set(_quenlo_load_files "")
set(_quenlo_conf_files "")
foreach(_pair quenlo:mod_quenlo varnel:mod_varnel tessik:mod_tessik)
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _target)
  if(TARGET ${_target} AND EXISTS "${_quenlo_src}/conf/${_name}.load")
    list(APPEND _quenlo_load_files "${_quenlo_src}/conf/${_name}.load")
    if(EXISTS "${_quenlo_src}/conf/${_name}.conf")
      list(APPEND _quenlo_conf_files "${_quenlo_src}/conf/${_name}.conf")
    endif()
  endif()
endforeach()
if(_quenlo_load_files)
  install(FILES ${_quenlo_load_files} ${_quenlo_conf_files}
          DESTINATION "${QUENLO_APACHE_MODS_AVAILABLE}" COMPONENT apache2-conf EXCLUDE_FROM_ALL)
  install(CODE "set(_quenlo_conf_sources \"${_quenlo_load_files};${_quenlo_conf_files}\")
                set(_quenlo_confdir \"${QUENLO_INSTALL_CONFDIR}\")
                set(_quenlo_moduledir \"${QUENLO_INSTALL_MODULEDIR}\")
                set(_quenlo_plugindir \"${QUENLO_INSTALL_PLUGINDIR}\")
                set(_quenlo_docdir \"${QUENLO_INSTALL_DOCDIR}\")
                set(_quenlo_debian_moduledir \"${APACHE_HTTPD_LIBEXECDIR}\")
                set(_quenlo_debian_plugindir \"/usr/lib/quenlo/plugins\")"
          COMPONENT conf)
  install(CODE [[
    foreach(_var _quenlo_moduledir _quenlo_plugindir _quenlo_docdir)
      if(NOT IS_ABSOLUTE "${${_var}}")
        set(${_var} "${CMAKE_INSTALL_PREFIX}/${${_var}}")
      endif()
    endforeach()
    set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_quenlo_confdir}")
    file(MAKE_DIRECTORY "${_dest}")
    foreach(_source IN LISTS _quenlo_conf_sources)
      if(NOT _source)
        continue()
      endif()
      get_filename_component(_name "${_source}" NAME)
      file(READ "${_source}" _text)
      # LoadModule lines name modules; WebSocketHandler lines name plug-ins.
      string(REGEX REPLACE "(LoadModule[ \t]+[a-z_]+[ \t]+)${_quenlo_debian_moduledir}/"
             "\\1${_quenlo_moduledir}/" _text "${_text}")
      string(REGEX REPLACE "(WebSocketHandler[ \t]+)${_quenlo_debian_plugindir}/"
             "\\1${_quenlo_plugindir}/" _text "${_text}")
      # Each Debian package has its own documentation folder; a plain install has one for all.
      string(REGEX REPLACE "/usr/share/doc/libapache2-mod-[a-z]+/" "${_quenlo_docdir}/" _text "${_text}")
      message(STATUS "Installing: ${_dest}/${_name}")
      file(WRITE "${_dest}/${_name}" "${_text}")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_dest}/${_name}")
    endforeach()
  ]] COMPONENT conf)
endif()

# --- Documentation ------------------------------------------------------------------------------
file(GLOB _quenlo_docs "${_quenlo_src}/docs/*.md")
if(_quenlo_docs)
  install(FILES ${_quenlo_docs} DESTINATION "${QUENLO_INSTALL_DOCDIR}" COMPONENT doc)
endif()
if(EXISTS "${_quenlo_src}/examples")
  # Without the build folders an author may have made inside the examples.
  install(DIRECTORY "${_quenlo_src}/examples/" DESTINATION "${QUENLO_INSTALL_DOCDIR}/examples" COMPONENT doc
          PATTERN "build*" EXCLUDE)
endif()
# Man pages are installed compressed, as Debian expects; -n keeps the archive reproducible.
find_program(GZIP_EXECUTABLE gzip)
file(GLOB _quenlo_man1 "${_quenlo_src}/docs/man/*.1")
set(_quenlo_man_outputs "")
foreach(_page IN LISTS _quenlo_man1)
  get_filename_component(_name "${_page}" NAME)
  if(GZIP_EXECUTABLE)
    set(_gz "${PROJECT_BINARY_DIR}/man/${_name}.gz")
    add_custom_command(OUTPUT "${_gz}"
      COMMAND ${CMAKE_COMMAND} -E copy "${_page}" "${PROJECT_BINARY_DIR}/man/${_name}"
      COMMAND ${GZIP_EXECUTABLE} -9 -n -f "${PROJECT_BINARY_DIR}/man/${_name}"
      DEPENDS "${_page}" VERBATIM)
    list(APPEND _quenlo_man_outputs "${_gz}")
    install(FILES "${_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT doc)
  else()
    install(FILES "${_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT doc)
  endif()
endforeach()
if(_quenlo_man_outputs)
  add_custom_target(man_pages ALL DEPENDS ${_quenlo_man_outputs})
endif()
