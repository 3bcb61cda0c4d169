# Compile settings shared by every target of the project.

set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Warnings are errors for developers and CI (scripts/build and scripts/test turn WERROR on), not for a
# packager's plain cmake: a newer compiler or other distribution flags may bring a new warning, which must
# not stop a build of released sources.
option(WERROR "Treat compiler warnings in the project's own code as errors" OFF)
set(PROJECT_WARNINGS -Wall -Wextra)
if(WERROR)
  list(APPEND PROJECT_WARNINGS -Werror)
endif()

# Instrumented builds: SANITIZE=address,undefined for the tests, FUZZ=ON for the fuzzers.
include(Sanitizers)
include(Fuzzing)

# Our own code builds with these warnings; third-party headers come in as system includes.
function(project_warnings target)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
endfunction()

# A loadable httpd module or plug-in: no "lib" prefix, hidden symbols but for what is marked
# for export, undefined httpd symbols resolved by the server at load time.
function(add_httpd_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  project_warnings(${name})
endfunction()
