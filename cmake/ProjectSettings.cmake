# Compile settings shared by every target of the project.

set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set(PROJECT_WARNINGS -Wall -Wextra -Werror)

# Instrumented builds: SANITIZE=address,undefined for the tests, FUZZ=ON for the fuzzers.
include(Sanitizers)
include(Fuzzing)

# Our own code builds with warnings as errors; third-party headers come in as system includes.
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
