# FUZZ=ON: builds the libFuzzer targets of fuzz/ with clang, under ASan and UBSan, and registers a short run
# of each as a ctest test labelled "fuzz". Meant for a build folder of its own (build-fuzz), configured with
#   cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DFUZZ=ON -DBUILD_TESTING=OFF
# and built with `--target fuzz_targets`, so that only the fuzzers and the core libraries they use compile.

option(FUZZ "Build the libFuzzer targets of fuzz/ (needs clang)" OFF)
set(FUZZ_SECONDS 25 CACHE STRING "Seconds that each fuzz target runs as a ctest test")

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(SANITIZE)
    message(FATAL_ERROR "FUZZ brings its own sanitizers; leave SANITIZE empty")
  endif()

  # Coverage feedback for every library the fuzzers link; only the fuzzer executables get libFuzzer's main.
  # In C++, APR's bucket-ring macros take member offsets through a null pointer (APR_OFFSETOF), which
  # clang's null and (when optimising) object-size checks report on every brigade operation. ASan still
  # catches a real null dereference and every access outside an object, so those two checks are left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=null,object-size
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's warnings guard the code in the main build; clang's own extra warnings must not stop a fuzz run.
  set(PROJECT_WARNINGS -Wall -Wextra)
endif()
