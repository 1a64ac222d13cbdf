# Helpers that give every library the same shape:
#   <lib>/include/<namespace>/...   public headers
#   <lib>/src/...                   sources, one folder per module path
#   <lib>/schema/*.fbs              FlatBuffers schemas (optional)
#   <lib>/tests/<module>/*.cpp      one test binary per module folder (or tests/*.cpp)
#   <lib>/fuzz/*.cpp                one libFuzzer target per file
#   <lib>/bench/*.cpp               one benchmark binary per library

# vantorel_flatbuffers(<target> <include-prefix> <schema>...)
# Compiles the schemas with flatc into <build>/generated/<include-prefix>/<name>_generated.h
# and makes them available to <target> as #include "<include-prefix>/<name>_generated.h".
# --reflect-types emits the type tables with which platform::verify_buffer checks strings
# and unions.
function(vantorel_flatbuffers target prefix)
  set(out_root "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(out_dir "${out_root}/${prefix}")
  set(headers)
  foreach(schema IN LISTS ARGN)
    get_filename_component(abs "${schema}" ABSOLUTE)
    get_filename_component(stem "${schema}" NAME_WE)
    set(header "${out_dir}/${stem}_generated.h")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND flatbuffers::flatc --cpp --scoped-enums --reflect-types
              -I "${CMAKE_CURRENT_SOURCE_DIR}/schema" -o "${out_dir}" "${abs}"
      DEPENDS "${abs}" ${ARGN}
      COMMENT "flatc ${stem}.fbs"
      VERBATIM)
    list(APPEND headers "${header}")
  endforeach()
  add_custom_target(${target}_schemas DEPENDS ${headers})
  add_dependencies(${target} ${target}_schemas)
  target_include_directories(${target} PUBLIC "${out_root}")
  target_sources(${target} PRIVATE ${headers})
endfunction()

# vantorel_library(<name> [PRIVATE_HEADERS] [MODULES <module>... | EXCLUDE <module>...] [DEPS <targets>...])
# A static library from every .cpp under src/ (and .S files, if any). With PRIVATE_HEADERS the
# headers that no other library includes live next to their sources under src/ and are
# included by their path there ("circuit/maintenance.hpp"): the library's sources, fuzz
# targets and benchmarks see them (its tests see src/ in any case), nothing else does. A folder whose modules
# (the first folders under src/, or a file directly there, named by its stem) form layers of
# their own builds one library per layer: MODULES takes only the named modules' sources,
# EXCLUDE all but theirs, so an upper layer (linking the lower ones in DEPS) is the only one
# that may reach what it needs, such as sockets; scripts/check-modules fails on a module that
# includes one of a layer its library does not link. The folder's schemas are compiled for
# its first library, the lowest layer, as "<namespace>/schema/<schema>_generated.h".
function(vantorel_library name)
  cmake_parse_arguments(arg "PRIVATE_HEADERS" "" "MODULES;EXCLUDE;DEPS" ${ARGN})
  if(arg_MODULES AND arg_EXCLUDE)
    message(FATAL_ERROR "vantorel_library(${name}): MODULES and EXCLUDE exclude each other")
  endif()
  set(src "${CMAKE_CURRENT_SOURCE_DIR}/src")
  if(arg_MODULES)
    set(sources "")
    foreach(module IN LISTS arg_MODULES)
      if(IS_DIRECTORY "${src}/${module}")
        file(GLOB_RECURSE module_sources CONFIGURE_DEPENDS "${src}/${module}/*.cpp")
      elseif(EXISTS "${src}/${module}.cpp")
        set(module_sources "${src}/${module}.cpp")
      else()
        message(FATAL_ERROR "vantorel_library(${name}): MODULES names ${module}, which has no folder or source under src/")
      endif()
      list(APPEND sources ${module_sources})
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src}/*.cpp")
    foreach(module IN LISTS arg_EXCLUDE)
      set(kept "")
      foreach(source IN LISTS sources)
        string(FIND "${source}" "${src}/${module}/" at)
        if(NOT at EQUAL 0 AND NOT source STREQUAL "${src}/${module}.cpp")
          list(APPEND kept "${source}")
        endif()
      endforeach()
      set(sources ${kept})
    endforeach()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${arg_DEPS})
  if(arg_PRIVATE_HEADERS)
    set_property(TARGET ${name} PROPERTY VANTOREL_PRIVATE_HEADERS "${src}")
    target_include_directories(${name} PRIVATE "${src}")
  endif()
  get_property(schemas_library DIRECTORY PROPERTY VANTOREL_SCHEMAS_LIBRARY)
  if(NOT schemas_library)
    set_property(DIRECTORY PROPERTY VANTOREL_SCHEMAS_LIBRARY ${name})
    file(GLOB schemas CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/schema/*.fbs")
    if(schemas)
      # Included as "<namespace>/schema/<name>_generated.h", the namespace being the folder's
      # one under include/.
      file(GLOB namespace RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/include" "${CMAKE_CURRENT_SOURCE_DIR}/include/*")
      if(NOT namespace)
        set(namespace ${name})
      endif()
      vantorel_flatbuffers(${name} ${namespace}/schema ${schemas})
    endif()
  endif()
endfunction()

# vantorel_library_group(<name> PARTS <library>...)
# <name> as one library made of the layers a folder builds with vantorel_library(... MODULES):
# an interface library linking every part, with their private headers for its fuzz targets
# and benchmarks, so other folders, tests, fuzz targets and benchmarks link <name> as if it
# were one. Fails the configuration on a source under src/ that no part compiles, or two do.
function(vantorel_library_group name)
  cmake_parse_arguments(arg "" "" "PARTS" ${ARGN})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${arg_PARTS})
  set(src "${CMAKE_CURRENT_SOURCE_DIR}/src")
  set(compiled "")
  foreach(part IN LISTS arg_PARTS)
    get_target_property(folder ${part} VANTOREL_PRIVATE_HEADERS)
    if(folder)
      set_property(TARGET ${name} PROPERTY VANTOREL_PRIVATE_HEADERS "${folder}")
    endif()
    get_target_property(part_sources ${part} SOURCES)
    foreach(source IN LISTS part_sources)
      if(source MATCHES "\\.cpp$")
        if(source IN_LIST compiled)
          file(RELATIVE_PATH relative "${src}" "${source}")
          message(FATAL_ERROR "vantorel_library_group(${name}): src/${relative} is in two parts")
        endif()
        list(APPEND compiled "${source}")
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src}/*.cpp")
  foreach(source IN LISTS sources)
    if(NOT source IN_LIST compiled)
      file(RELATIVE_PATH relative "${src}" "${source}")
      message(FATAL_ERROR "vantorel_library_group(${name}): src/${relative} is in no part: "
                          "name its module in the MODULES of the layer it belongs to")
    endif()
  endforeach()
endfunction()

# The private headers of <library> (see vantorel_library) for <target>, one of the
# library's own fuzz targets or benchmarks.
function(_vantorel_private_headers target library)
  get_target_property(folder ${library} VANTOREL_PRIVATE_HEADERS)
  if(folder)
    target_include_directories(${target} PRIVATE "${folder}")
  endif()
endfunction()

# vantorel_allocator_policy(<target>...)
# Every executable of the project links the process's allocator policy, the object library
# vantorel_allocator_policy (platform/process/allocator_policy.cpp: glibc with fixed trim
# and mmap thresholds): test binaries, fuzz replays and benchmarks through the helpers
# below, a tool or program of its own by calling this. Builds with a sanitizer or libFuzzer
# leave it out, since those bring their own allocator. vantorel_check_allocator_policy()
# fails the configuration on an executable without it.
function(vantorel_allocator_policy)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY VANTOREL_ALLOCATOR_POLICY ON)
    if(NOT VANTOREL_SANITIZE AND NOT VANTOREL_FUZZ)
      target_link_libraries(${target} PRIVATE vantorel_allocator_policy)
    endif()
  endforeach()
endfunction()

# Fails the configuration on an executable that was not given the allocator policy; the
# top-level CMakeLists.txt calls it once every folder has been read.
function(vantorel_check_allocator_policy)
  set(folders "${PROJECT_SOURCE_DIR}")
  set(missing "")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(policy ${target} VANTOREL_ALLOCATOR_POLICY)
      if(type STREQUAL "EXECUTABLE" AND NOT policy)
        list(APPEND missing ${target})
      endif()
    endforeach()
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
  endwhile()
  if(missing)
    message(FATAL_ERROR "executables without the allocator policy (call vantorel_allocator_policy): ${missing}")
  endif()
endfunction()

# vantorel_without_sanitizers(<target>)
# <target> is built without the preset's sanitizers and fuzzer instrumentation: for code
# that must run on glibc's own allocator in every preset.
function(vantorel_without_sanitizers target)
  foreach(property IN ITEMS COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize|asan-|libsan")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

# vantorel_test_code(<target>...)
# Test code and test tools in Debug builds: no optimisation (GoogleTest's macros and
# command-line parsing make -O1 twice as slow to build) and no sanitizer checks of null,
# alignment and vptr (a third of a test file's compile time, and they look at the test's own
# code); the libraries under test keep the preset's level and checks (see VantorelToolchain).
function(vantorel_test_code)
  foreach(target IN LISTS ARGN)
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
      target_compile_options(${target} PRIVATE -O0)
    endif()
    if(VANTOREL_SANITIZE MATCHES "undefined")
      target_compile_options(${target} PRIVATE -fno-sanitize=vptr,alignment,null)
    endif()
  endforeach()
endfunction()

# Adds a test binary of <library> to test_binaries and <library>_test_binaries, the targets
# that build every test of the project or of one library (and the libraries they need).
function(vantorel_test_binary library target)
  if(NOT TARGET ${library}_test_binaries)
    add_custom_target(${library}_test_binaries)
    add_dependencies(test_binaries ${library}_test_binaries)
  endif()
  add_dependencies(${library}_test_binaries ${target})
endfunction()

# The slowest CTest tests and about how many seconds each takes on two cores with four tests
# at once, in the test preset and in the tsan preset. CTest starts tests in decreasing COST
# while it has no timings of its own (a fresh build folder, as in CI), so these start first
# and the run ends on short tests instead of waiting for a long one started late. Tests not
# named here cost 0. Measure again when a test's time changes much, from a fresh build folder
# (no CTestCostData.txt): `taskset -c 0,1 ctest --preset <preset> -j 4`.
set(VANTOREL_TEST_COSTS
  mesh_vpn_main_road_tests 60
  mesh_vpn_main_road_password_tests 20
  mesh_vpn_service_adapters_tests 82
  veltra_proto_sim_tests 40
  veltra_proto_congestion_tests 37
  korvane_client_lib_engine_linked_relays_tests 36
  korvane_client_lib_transfer_live_tests 32
  korvane_client_lib_receiver_tests 27
  relay_lib_transport_tests 27
  korvane_client_lib_live_sessions_tests 26
  korvane_client_lib_engine_mesh_tests 24
  korvane_client_lib_file_transfer_tests 24
  mesh_vpn_home_dns_tcp_timers_tests 20
  host_packaging_browser_live_tests 20
  mesh_vpn_gateway_tcp_tests 30
  relay_lib_api_tests 19
  relay_lib_routing_tests 18
  veltra_interop_tests 16
  mesh_vpn_gateway_egress_tests 13
  mesh_vpn_gateway_mdns_tests 14
  veltra_async_tests 12
  mesh_vpn_home_mdns_tests 12
  netstack_brastack_interop_tests 90
  mesh_vpn_home_dns_tcp_tests 10
  relay_lib_circuit_sessions_tests 10
  korvane_client_lib_relay_client_tests 10
  platform_runtime_tests 9
  home_lan_tests 9
  relay_lib_circuit_concurrency_tests 9
  quic_peer_tests 9
  relay_lib_circuit_tests 8
  veltra_proto_streams_tests 8
  platform_encoding_tests 7
  relay_lib_transport_quic_tests 7
  relay_lib_crypto_tests 7
  veltra_proto_connection_tests 7
  quic_impair_tests 6
  korvane_client_lib_delivery_tests 6
  relay_lib_transport_send_tests 6
  korvane_client_lib_engine_tests 5
  mesh_vpn_home_dns_receive_window_tests 5
  korvane_client_lib_events_tests 4
  mesh_vpn_config_tests 4
  korvane_client_lib_pool_tests 4
  platform_crypto_tests 4
  quic_sim_tests 4
  host_packaging_tray_desktop_tests 3)
set(VANTOREL_THREADED_TEST_COSTS
  mesh_vpn_main_road_tests 64
  mesh_vpn_main_road_password_tests 24
  mesh_vpn_service_adapters_tests 82
  korvane_client_lib_engine_linked_relays_tests 35
  korvane_client_lib_engine_mesh_tests 24
  korvane_client_lib_file_transfer_tests 20
  relay_lib_circuit_concurrency_tests 20
  korvane_client_lib_receiver_tests 19
  korvane_client_lib_live_sessions_tests 18
  platform_runtime_tests 18
  veltra_interop_tests 15
  korvane_client_lib_relay_client_tests 15
  relay_lib_transport_quic_tests 14
  relay_lib_circuit_sessions_tests 13
  relay_lib_crypto_tests 13
  korvane_client_lib_delivery_tests 12
  mesh_vpn_gateway_egress_tests 13
  veltra_async_tests 12
  relay_lib_transport_send_tests 11
  relay_lib_transport_tests 10
  relay_lib_mining_tests 10)

# Gives the CTest test <test> its COST from the table of this build's preset, if it is named.
function(_vantorel_test_cost test)
  if(VANTOREL_THREADED_TESTS_ONLY)
    set(table ${VANTOREL_THREADED_TEST_COSTS})
  else()
    set(table ${VANTOREL_TEST_COSTS})
  endif()
  list(FIND table "${test}" index)
  if(index GREATER_EQUAL 0)
    math(EXPR index "${index} + 1")
    list(GET table ${index} cost)
    set_tests_properties(${test} PROPERTIES COST ${cost})
  endif()
endfunction()

# _vantorel_settings_target(<name> <link>...)
# An object library of one empty header that links <link>...: nothing compiles it, and the
# settings put on it (include folders, definitions, options, links) reach the sources of the
# targets that adopt it with _vantorel_adopt_settings.
function(_vantorel_settings_target name)
  set(empty_header "${PROJECT_BINARY_DIR}/vantorel_test_group.hpp")
  if(NOT EXISTS "${empty_header}")
    file(WRITE "${empty_header}" "// The one file of a test group's settings target; nothing compiles it.\n")
  endif()
  add_library(${name} OBJECT "${empty_header}")
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# _vantorel_adopt_settings(<target> <settings-target>...)
# <target>'s sources are compiled with the include folders, definitions and options of each
# settings target, as they stand once every CMakeLists.txt has been read.
function(_vantorel_adopt_settings target)
  foreach(carrier IN LISTS ARGN)
    add_dependencies(${target} ${carrier})
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${carrier},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${carrier},COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${carrier},COMPILE_OPTIONS>)
  endforeach()
endfunction()

# vantorel_tests(<library> [THREADED <group>...] [DEPS <targets>...])
# One GoogleTest binary <library>_tests per library: linking is the costly step of a test
# build, so it happens once. The folders under tests/ are the groups (tests/*.cpp form one
# more, "."); the sources of every group are compiled together in unity batches that may span
# groups, since GoogleTest's headers and the library's dominate a test file's compile time and
# most groups hold only a few files. Each group is still a CTest test of its own,
# <library>_<group>_tests (or <library>_tests for "."), labelled with the library and
# <library>_<group>, which runs the binary on the group's test suites; where there are several
# groups, one more CTest test, <library>_unlisted_tests, runs whatever no group names (a suite
# made by a macro of our own), so no test is lost.
# A test suite's name must therefore belong to one group. tests/data is handed to the tests
# as VANTOREL_TEST_DATA_DIR, and the library's private headers are included by their path
# under src/ ("crypto/hmac.hpp"). THREADED names the groups whose tests run code on several
# threads: they are labelled "threaded", and they are the only tests of the tsan preset.
# Per-group needs (a test counterpart, a definition, an include folder, a dependency) go on the
# group's target <library>_<group>_tests (<library>_root_tests for "."), an object library of
# one empty header whose settings the group's sources are compiled with; the binary links
# whatever the groups link. Test files of different groups may share a translation unit, so
# their file-local helpers need names of their own as within a group.
function(vantorel_tests library)
  if(NOT VANTOREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "THREADED;DEPS" ${ARGN})
  set(root "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/*")
  set(groups "")
  foreach(entry IN LISTS entries)
    get_filename_component(leaf "${entry}" NAME)
    if(IS_DIRECTORY "${entry}" AND NOT leaf STREQUAL "data")
      list(APPEND groups "${leaf}")
    endif()
  endforeach()
  file(GLOB top_sources CONFIGURE_DEPENDS "${root}/*.cpp")
  if(top_sources)
    list(APPEND groups ".")
  endif()
  foreach(group IN LISTS arg_THREADED)
    if(NOT group IN_LIST groups)
      message(FATAL_ERROR "vantorel_tests(${library}): THREADED names ${group}, which has no tests")
    endif()
  endforeach()

  list(LENGTH groups group_count)
  set(binary "${library}_tests")
  set(objects "${library}_test_objects")
  set(carriers "")
  set(all_sources "")
  set(listed_suites "")
  foreach(group IN LISTS groups)
    if(group STREQUAL ".")
      set(sources ${top_sources})
      set(carrier "${library}_root_tests")
      set(test_name "${library}_tests")
      set(group_label "${library}")
    else()
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/${group}/*.cpp")
      set(carrier "${library}_${group}_tests")
      set(test_name "${library}_${group}_tests")
      set(group_label "${library}_${group}")
    endif()
    set(labels "${library};${group_label}")
    if(group IN_LIST arg_THREADED)
      list(APPEND labels threaded)
    elseif(VANTOREL_THREADED_TESTS_ONLY)
      continue()
    endif()
    if(NOT sources)
      continue()
    endif()
    _vantorel_settings_target(${carrier} ${library} ${arg_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${carrier} PRIVATE
      VANTOREL_TEST_DATA_DIR="${root}/data" VANTOREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    list(APPEND carriers ${carrier})
    list(APPEND all_sources ${sources})

    _vantorel_test_suites(suites ${sources})
    foreach(suite IN LISTS suites)
      if(suite IN_LIST listed_suites)
        message(FATAL_ERROR "vantorel_tests(${library}): test suite ${suite} is defined in more than one group")
      endif()
    endforeach()
    list(APPEND listed_suites ${suites})
    if(group_count EQUAL 1)
      add_test(NAME ${test_name} COMMAND ${binary})
    else()
      _vantorel_suite_filter(filter ${suites})
      add_test(NAME ${test_name} COMMAND ${binary} "--gtest_filter=${filter}")
    endif()
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    _vantorel_test_cost(${test_name})
  endforeach()
  if(NOT carriers)
    return()
  endif()

  # The groups' sources in group order, so a unity batch spans at most a group's boundary,
  # compiled with what each group's target was given.
  add_library(${objects} OBJECT ${all_sources})
  target_link_libraries(${objects} PRIVATE ${library} ${arg_DEPS} GTest::gtest GTest::gmock)
  target_include_directories(${objects} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  _vantorel_adopt_settings(${objects} ${carriers})
  vantorel_test_code(${objects})

  add_executable(${binary})
  target_link_libraries(${binary} PRIVATE ${objects} ${carriers} GTest::gtest_main)
  vantorel_allocator_policy(${binary})
  vantorel_test_binary(${library} ${binary})
  if(NOT group_count EQUAL 1)
    _vantorel_suite_filter(listed ${listed_suites})
    add_test(NAME ${library}_unlisted_tests COMMAND ${binary} "--gtest_filter=-${listed}")
    set_tests_properties(${library}_unlisted_tests PROPERTIES LABELS "${library}" TIMEOUT 600)
  endif()
endfunction()

# The test suites that the sources define, read from their TEST-style macros.
function(_vantorel_test_suites out)
  set(suites "")
  foreach(source IN LISTS ARGN)
    file(STRINGS "${source}" lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND suites "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# A GoogleTest filter for every test of the suites: plain (Suite.Test), parameterised
# (Prefix/Suite.Test/N) and typed (Suite/N.Test).
function(_vantorel_suite_filter out)
  set(patterns "")
  foreach(suite IN LISTS ARGN)
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  if(NOT patterns)
    set(patterns "-*")
  endif()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# vantorel_fuzzers(<library> [DEPS <targets>...])
# One fuzz target per fuzz/*.cpp; seeds live in <folder>/fuzz/corpus/<stem>/ when present.
# In the fuzz preset each is a libFuzzer binary fuzz_<library>_<stem>, written to
# <build>/fuzzers/<folder>/<stem>. In a build with tests the library's fuzz targets are
# compiled into one binary <library>_fuzz_replay (each LLVMFuzzerTestOneInput renamed,
# the files in unity batches, so a fuzz file's file-local names must be its own), which
# replays the empty input and a target's seeds under the build's sanitizers as the CTest
# test fuzz_<library>_<stem> labelled "fuzz_corpus". A target's own needs go on
# fuzz_<library>_<stem> in both builds; with tests it is an object library of one empty
# header whose settings its file is compiled with.
function(vantorel_fuzzers library)
  if(NOT VANTOREL_FUZZ AND (NOT VANTOREL_TESTS OR VANTOREL_THREADED_TESTS_ONLY))
    return()
  endif()
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp")
  if(VANTOREL_FUZZ)
    foreach(source IN LISTS sources)
      get_filename_component(stem "${source}" NAME_WE)
      set(name "fuzz_${library}_${stem}")
      add_executable(${name} "${source}")
      target_link_libraries(${name} PRIVATE ${library} ${arg_DEPS})
      set_target_properties(${name} PROPERTIES OUTPUT_NAME "${stem}"
                            RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers/${folder}")
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      _vantorel_private_headers(${name} ${library})
      vantorel_allocator_policy(${name})
      add_dependencies(fuzzers ${name})
    endforeach()
    return()
  endif()
  if(NOT sources)
    return()
  endif()

  if(NOT TARGET corpus_replay_main)
    add_library(corpus_replay_main OBJECT "${PROJECT_SOURCE_DIR}/testing/corpus_replay/main.cpp")
    vantorel_test_code(corpus_replay_main)
  endif()
  set(binary "${library}_fuzz_replay")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay")
  set(wrappers "")
  set(carriers "")
  set(declarations "")
  set(entries "")
  foreach(source IN LISTS sources)
    get_filename_component(stem "${source}" NAME_WE)
    set(name "fuzz_${library}_${stem}")
    string(MAKE_C_IDENTIFIER "vantorel_fuzz_target_${stem}" entry)
    set(wrapper "${generated}/${stem}.cpp")
    file(CONFIGURE OUTPUT "${wrapper}" CONTENT
"// Generated: the fuzz target ${stem} as ${entry}, one of the targets of ${binary}.
#define LLVMFuzzerTestOneInput ${entry}
#include \"${source}\"
#undef LLVMFuzzerTestOneInput
" @ONLY)
    list(APPEND wrappers "${wrapper}")
    string(APPEND declarations
           "extern \"C\" int ${entry}(const std::uint8_t* data, std::size_t size);\n")
    string(APPEND entries "    {\"${stem}\", &${entry}},\n")

    _vantorel_settings_target(${name} ${library} ${arg_DEPS})
    vantorel_test_code(${name})
    list(APPEND carriers ${name})

    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem}")
    if(EXISTS "${corpus}")
      add_test(NAME ${name} COMMAND ${binary} ${stem} "${corpus}")
    else()
      add_test(NAME ${name} COMMAND ${binary} ${stem})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${library};fuzz_corpus" TIMEOUT 600)
  endforeach()
  set(list_file "${generated}/targets.cpp")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT
"// Generated: the fuzz targets of ${binary}.
#include <cstddef>
#include <cstdint>

#include \"${PROJECT_SOURCE_DIR}/testing/corpus_replay/targets.hpp\"

${declarations}
std::span<const corpus_replay::Target> corpus_replay::targets() {
  static constexpr corpus_replay::Target all[] = {
${entries}  };
  return all;
}
" @ONLY)

  add_executable(${binary} ${wrappers} "${list_file}")
  target_link_libraries(${binary} PRIVATE ${library} ${arg_DEPS} ${carriers} corpus_replay_main)
  _vantorel_adopt_settings(${binary} ${carriers})
  _vantorel_private_headers(${binary} ${library})
  set_target_properties(${binary} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers")
  vantorel_test_code(${binary})
  vantorel_allocator_policy(${binary})
  vantorel_test_binary(${library} ${binary})
endfunction()

# vantorel_benchmarks(<library> [DEPS <targets>...])
# One Google Benchmark binary <library>_bench from bench/*.cpp, built in the release preset.
function(vantorel_benchmarks library)
  if(NOT VANTOREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${library}_bench ${sources})
  target_link_libraries(${library}_bench PRIVATE ${library} ${arg_DEPS} benchmark::benchmark
                                                 benchmark::benchmark_main)
  _vantorel_private_headers(${library}_bench ${library})
  set_target_properties(${library}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
  vantorel_allocator_policy(${library}_bench)
endfunction()
