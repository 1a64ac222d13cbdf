# Compiler flags shared by every target: warnings, sanitizers, ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Relative paths let build folders of one checkout share cached objects.
  set(launcher "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)

# lld links the sanitised test binaries in half the CPU time of the default linker.
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity batch includes the sources as if they were headers, and g++ then takes a
  # file-local type in a template instance (a lambda handed to a coroutine template) for
  # a header exposing it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected unless the compiler announces C++20 concepts in
  # full; clang 16 implements what it needs but still announces the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
endif()

if(VANTOREL_SANITIZE)
  add_compile_options(-fsanitize=${VANTOREL_SANITIZE})
  add_link_options(-fsanitize=${VANTOREL_SANITIZE})
  if(VANTOREL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ checks every pointer use for null and alignment, which makes a library's
      # compile about 40 % slower at -O0, as slow as ASan itself. ASan already stops at a null
      # dereference; an access through a misaligned pointer goes unreported in this build.
      add_compile_options(-fno-sanitize=null,alignment)
    endif()
  endif()
  if(VANTOREL_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Every memory access calls the ASan runtime instead of carrying its check inline: the
    # same checks in about 10 % less code, which g++ compiles about 12 % faster over the
    # heaviest batches (up to a third for some). The -O0 code runs no slower this way;
    # vantorel_packet_path() keeps the inline checks in the optimised libraries.
    add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links the sanitizer runtime statically by default, and its operator new then
    # clashes with the test allocation counter's; the shared runtime (as g++ links it) lets
    # the counter's replacement take over.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "-Wl,-rpath,${sanitizer_runtime_dir}")
  endif()
endif()

# vantorel_packet_path(<target>)
# A library every packet of a transfer runs through (the runtime, the QUIC layers) keeps -O1
# in Debug builds, whose other code is built at -O0: the tests' transfers spend most of their
# time there and take two to three times as long with it at -O0 under the sanitizers.
function(vantorel_packet_path target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1)
    if(VANTOREL_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE --param=asan-instrumentation-with-call-threshold=7000)
    endif()
  endif()
endfunction()

if(VANTOREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTOREL_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
