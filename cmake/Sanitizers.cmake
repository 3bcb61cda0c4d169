# SANITIZE=address,undefined (or thread): builds every target of the project - modules, plug-ins, core
# libraries, tools and tests - with the named GCC sanitizers, compile and link flags alike.
#
# The modules are loaded into the stock httpd, which is not instrumented. The sanitizer runtime must then be
# the first library of that process, so the test fixture starts httpd with the runtime in LD_PRELOAD; this file
# finds the runtime libraries of the compiler and hands their paths to the fixture as compile definitions.
# Every finding is fatal (-fno-sanitize-recover): a UBSan report aborts instead of scrolling past.

set(SANITIZE "" CACHE STRING "Sanitizers to build with: address, undefined, thread, as a comma list (empty: none)")

if(SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Clang links its runtime statically into executables only, so a module loaded by httpd would miss it.
    message(FATAL_ERROR "SANITIZE needs GCC: the modules load into httpd with GCC's shared sanitizer runtime")
  endif()

  string(REPLACE "," ";" _sanitizer_list "${SANITIZE}")
  set(_sanitizer_preload "")
  foreach(_sanitizer IN LISTS _sanitizer_list)
    if(_sanitizer STREQUAL "address")
      set(_runtime libasan.so)
    elseif(_sanitizer STREQUAL "undefined")
      set(_runtime libubsan.so)
    elseif(_sanitizer STREQUAL "thread")
      set(_runtime libtsan.so)
    else()
      message(FATAL_ERROR "SANITIZE: unknown sanitizer '${_sanitizer}' (address, undefined, thread)")
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime}
                    OUTPUT_VARIABLE _runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    # The compiler answers with the bare name when it has no such runtime.
    if(NOT IS_ABSOLUTE "${_runtime_path}" OR NOT EXISTS "${_runtime_path}")
      message(FATAL_ERROR "SANITIZE: ${CMAKE_CXX_COMPILER} has no ${_runtime}")
    endif()
    # The linker's name is a symbolic link; the loader wants the versioned file it points at.
    get_filename_component(_runtime_path "${_runtime_path}" REALPATH)
    # ASan insists on being loaded first, so it leads the list whatever order SANITIZE gives.
    if(_sanitizer STREQUAL "address")
      list(PREPEND _sanitizer_preload "${_runtime_path}")
    else()
      list(APPEND _sanitizer_preload "${_runtime_path}")
    endif()
  endforeach()
  if("address" IN_LIST _sanitizer_list AND "thread" IN_LIST _sanitizer_list)
    message(FATAL_ERROR "SANITIZE: thread cannot be combined with address")
  endif()
  list(JOIN _sanitizer_preload ":" SANITIZER_PRELOAD)
  message(STATUS "Sanitizers: ${SANITIZE} (httpd preloads ${SANITIZER_PRELOAD})")

  # GCC's instrumentation makes its flow analysis report false "maybe uninitialized" warnings in standard
  # headers (std::regex, std::function); the uninstrumented build keeps that warning as an error.
  add_compile_options(-fsanitize=${SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${SANITIZE})
endif()
