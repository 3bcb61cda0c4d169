# Finds httpd's module API through apxs, and APR / APR-util through their config tools.
# Defines the imported targets httpd::api (headers and flags for a module), apr::apr and apr::aprutil,
# and the variables APACHE_HTTPD_BINARY, APACHE_HTTPD_LIBEXECDIR and APACHE_HTTPD_VERSION.

find_program(APXS_EXECUTABLE NAMES apxs apxs2 PATHS /usr/bin /usr/sbin)
find_program(APR_CONFIG_EXECUTABLE NAMES apr-1-config)
find_program(APU_CONFIG_EXECUTABLE NAMES apu-1-config)

function(_httpd_query out tool)
  execute_process(COMMAND ${tool} ${ARGN} OUTPUT_VARIABLE value RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tool} ${ARGN} failed")
  endif()
  string(STRIP "${value}" value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Splits "-I/a -DX -L/b -lc" style output into include dirs, definitions and link items.
function(_httpd_split_flags text incs defs libs)
  separate_arguments(items UNIX_COMMAND "${text}")
  set(i "")
  set(d "")
  set(l "")
  foreach(item IN LISTS items)
    if(item MATCHES "^-I(.+)")
      # The compiler's own default include folder must not be re-added: it breaks #include_next.
      if(NOT CMAKE_MATCH_1 STREQUAL "/usr/include")
        list(APPEND i "${CMAKE_MATCH_1}")
      endif()
    elseif(item MATCHES "^-D(.+)")
      list(APPEND d "${CMAKE_MATCH_1}")
    elseif(item MATCHES "^-[lL]")
      list(APPEND l "${item}")
    endif()
  endforeach()
  set(${incs} "${i}" PARENT_SCOPE)
  set(${defs} "${d}" PARENT_SCOPE)
  set(${libs} "${l}" PARENT_SCOPE)
endfunction()

if(APXS_EXECUTABLE AND APR_CONFIG_EXECUTABLE AND APU_CONFIG_EXECUTABLE)
  _httpd_query(APACHE_HTTPD_INCLUDEDIR ${APXS_EXECUTABLE} -q INCLUDEDIR)
  _httpd_query(APACHE_HTTPD_LIBEXECDIR ${APXS_EXECUTABLE} -q LIBEXECDIR)
  _httpd_query(_sbindir ${APXS_EXECUTABLE} -q SBINDIR)
  _httpd_query(_target ${APXS_EXECUTABLE} -q TARGET)
  _httpd_query(_extra ${APXS_EXECUTABLE} -q EXTRA_CPPFLAGS)
  set(APACHE_HTTPD_BINARY "${_sbindir}/${_target}")

  _httpd_query(_apr_flags ${APR_CONFIG_EXECUTABLE} --includes --cppflags)
  _httpd_query(_apr_link ${APR_CONFIG_EXECUTABLE} --link-ld)
  _httpd_query(_apu_flags ${APU_CONFIG_EXECUTABLE} --includes)
  _httpd_query(_apu_link ${APU_CONFIG_EXECUTABLE} --link-ld)

  _httpd_split_flags("${_apr_flags} ${_extra}" _apr_incs _apr_defs _unused)
  _httpd_split_flags("${_apr_link}" _unused1 _unused2 _apr_libs)
  _httpd_split_flags("${_apu_flags}" _apu_incs _apu_defs _unused3)
  _httpd_split_flags("${_apu_link}" _unused4 _unused5 _apu_libs)
  list(REMOVE_DUPLICATES _apr_defs)

  if(EXISTS "${APACHE_HTTPD_BINARY}")
    execute_process(COMMAND "${APACHE_HTTPD_BINARY}" -v OUTPUT_VARIABLE _v ERROR_QUIET)
    if(_v MATCHES "Apache/([0-9.]+)")
      set(APACHE_HTTPD_VERSION "${CMAKE_MATCH_1}")
    endif()
  endif()

  if(NOT TARGET apr::apr)
    add_library(apr::apr INTERFACE IMPORTED)
    set_target_properties(apr::apr PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${_apr_incs}"
      INTERFACE_COMPILE_DEFINITIONS "${_apr_defs}"
      INTERFACE_LINK_LIBRARIES "${_apr_libs}")
    add_library(apr::aprutil INTERFACE IMPORTED)
    set_target_properties(apr::aprutil PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${_apu_incs}"
      INTERFACE_LINK_LIBRARIES "${_apu_libs};apr::apr")
    # A module links nothing from httpd: its symbols come from the server executable at load time.
    add_library(httpd::api INTERFACE IMPORTED)
    set_target_properties(httpd::api PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${APACHE_HTTPD_INCLUDEDIR}"
      INTERFACE_LINK_LIBRARIES "apr::aprutil")
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ApacheHttpd
  REQUIRED_VARS APXS_EXECUTABLE APR_CONFIG_EXECUTABLE APU_CONFIG_EXECUTABLE APACHE_HTTPD_INCLUDEDIR APACHE_HTTPD_BINARY
  VERSION_VAR APACHE_HTTPD_VERSION)
