# Shared build helpers of the project.

# qel_export_map(<target> <version-script>)
# Links a shared library with its version script, the single list of what it
# exports, and adds a test that compares the dynamic symbol table with
# <list-file> (one demangled name per line; @SIZE_T@ stands for the platform's
# std::size_t spelling).
function(qel_exports target version_script list_file)
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${version_script}" "-Wl,--no-undefined")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${version_script}")
  if(QEL_BUILD_TESTS)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(SIZE_T "unsigned long")
    else()
      set(SIZE_T "unsigned int")
    endif()
    set(expected "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.expected")
    configure_file("${list_file}" "${expected}" @ONLY)
    add_test(NAME ${target}_exports
      COMMAND ${CMAKE_COMMAND}
        -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}> -DEXPECTED=${expected}
        -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  endif()
endfunction()

# qel_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [PROGRAM <program>])
# One GoogleTest executable run as one CTest test (through the cross-compiling
# emulator on the ARM build). With PROGRAM, the files join one executable
# shared by the tests of a folder that name it, and the test <name> runs that
# program with a filter of its own files' test suites: every program costs a
# link and compiles GoogleTest's templates again, so a folder's tests in one
# program build in about half the time. The tests of one program name the
# same libraries (static helpers included, so that one test's link substitutes
# nothing another does not) and are all concurrency-labelled or none (the
# ThreadSanitizer build builds only those); each suite belongs to one test.
# With SHARDS <n> (a program of its own), the program runs as the n tests
# <name>_0 ... of GoogleTest's shards, so that a long program's cases share
# the cores.
function(qel_gtest name)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PROGRAM;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  set(concurrency OFF)
  if("concurrency" IN_LIST ARG_LABELS)
    set(concurrency ON)
  endif()
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM ${name})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    if(ARG_SHARDS)
      set(tests "")
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(index RANGE ${last})
        add_test(NAME ${name}_${index} COMMAND ${name})
        set_tests_properties(${name}_${index} PROPERTIES ENVIRONMENT
          "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
        list(APPEND tests ${name}_${index})
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${name})
      set(tests ${name})
    endif()
  else()
    qel_gtest_filter(filter ${ARG_PROGRAM} ${ARG_SOURCES})
    if(NOT TARGET ${ARG_PROGRAM})
      add_executable(${ARG_PROGRAM} ${ARG_SOURCES})
      target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
      set_target_properties(${ARG_PROGRAM} PROPERTIES QEL_PROGRAM_LIBS "${ARG_LIBS}"
        QEL_PROGRAM_CONCURRENCY ${concurrency})
    else()
      get_target_property(libs ${ARG_PROGRAM} QEL_PROGRAM_LIBS)
      get_target_property(program_concurrency ${ARG_PROGRAM} QEL_PROGRAM_CONCURRENCY)
      if(NOT "${libs}" STREQUAL "${ARG_LIBS}" OR NOT program_concurrency STREQUAL concurrency)
        message(FATAL_ERROR "${name} differs from the other tests of ${ARG_PROGRAM} in its libraries or "
          "its concurrency label: give it the same or a program of its own")
      endif()
      target_sources(${ARG_PROGRAM} PRIVATE ${ARG_SOURCES})
    endif()
    add_test(NAME ${name} COMMAND ${ARG_PROGRAM} --gtest_filter=${filter})
    set(tests ${name})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
    if(concurrency)
      add_dependencies(qel_concurrency_tests ${ARG_PROGRAM})
    endif()
  endif()
endfunction()

# qel_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Defines each NAME, for the target's own files, as the path (a file below
# the checkout or the build folder, or $<TARGET_FILE:...>) found at run time
# by qel_test::SourcePath or BuildPath (qel_test_support/test_paths.h) from its
# place relative to its root: absolute paths in compile flags would differ
# between two clones of one commit, and so every object of the target would
# miss the compiler cache. The files that use NAME include that header.
function(qel_test_paths target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    if(path MATCHES "^\\$<")
      set(value "qel_test::BuildPath(\"$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>\")")
    else()
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
      if(in_build)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_BINARY_DIR} OUTPUT_VARIABLE relative)
        set(value "qel_test::BuildPath(\"${relative}\")")
      else()
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
        set(value "qel_test::SourcePath(\"${relative}\")")
      endif()
    endif()
    target_compile_definitions(${target} PRIVATE "${name}=${value}")
  endwhile()
  target_link_libraries(${target} PRIVATE qel_test_paths)
endfunction()

# qel_gtest_filter(<out> <program> <source>...): the GoogleTest filter of the
# suites that the sources (or the object libraries they name) define, for
# instantiated suites with any prefix. Fails when a source defines none or a
# suite another source of <program> defines (a test would run twice, or in
# neither): the test lists before and after a merge stay the same.
function(qel_gtest_filter out program)
  set(files "")
  foreach(source IN LISTS ARGN)
    if(source MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
      get_target_property(object_sources ${CMAKE_MATCH_1} SOURCES)
      get_target_property(object_dir ${CMAKE_MATCH_1} SOURCE_DIR)
      foreach(object_source IN LISTS object_sources)
        cmake_path(ABSOLUTE_PATH object_source BASE_DIRECTORY ${object_dir} NORMALIZE)
        list(APPEND files ${object_source})
      endforeach()
    else()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
      list(APPEND files ${source})
    endif()
  endforeach()
  get_property(taken GLOBAL PROPERTY QEL_PROGRAM_SUITES_${program})
  set(patterns "")
  set(suites "")
  foreach(file IN LISTS files)
    if(NOT file MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*TEST(_F|_P)?\\([ \t]*[A-Za-z_0-9]+[ \t]*,")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "^[ \t]*TEST(_F|_P)?\\([ \t]*([A-Za-z_0-9]+)" match "${line}")
      set(suite ${CMAKE_MATCH_2})
      if("${suite}" IN_LIST taken)
        message(FATAL_ERROR "Suite ${suite} of ${file} is defined by another test of ${program} too")
      endif()
      list(APPEND suites ${suite})
      if(CMAKE_MATCH_1 STREQUAL "_P")
        list(APPEND patterns "*/${suite}.*")
      endif()
      list(APPEND patterns "${suite}.*")
    endforeach()
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "No test suite found in ${ARGN} for ${program}")
  endif()
  list(REMOVE_DUPLICATES suites)
  set_property(GLOBAL APPEND PROPERTY QEL_PROGRAM_SUITES_${program} ${suites})
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  set(${out} ${filter} PARENT_SCOPE)
endfunction()

# The header all test code precompiles once: parsing GoogleTest and the
# standard library is most of a test file's compile time. GCC takes a
# precompiled header only where it was built with the same code generation,
# so it has two owners that link GoogleTest like the test code does (and so
# get its flags): an executable for the test programs' own files, and a
# position-independent library for the test objects and helpers built as
# libraries.
function(qel_gtest_pch)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  add_executable(qel_gtest_pch ${PROJECT_SOURCE_DIR}/cmake/gtest_pch.cpp)
  add_library(qel_gtest_pch_pic OBJECT ${PROJECT_SOURCE_DIR}/cmake/gtest_pch.cpp)
  foreach(owner qel_gtest_pch qel_gtest_pch_pic)
    target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
    target_precompile_headers(${owner} PRIVATE
      <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <condition_variable>
      <cstdint> <cstring> <functional> <memory> <mutex> <optional> <span>
      <string> <thread> <vector>)
  endforeach()
endfunction()

# qel_benchmark(<name> SOURCES ... [LIBS ...])
function(qel_benchmark name)
  if(NOT QEL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(qel_benchmarks ${name})
endfunction()

find_package(Threads REQUIRED)

# qel_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS <file-or-folder> ...]
#            [DICT <file>] [RUNS <n>] [MAX_LEN <bytes>] [MAX_TIME <seconds>])
# A libFuzzer target, built with the same instrumentation as every other, and
# one row of the manifest (build/<preset>/fuzzers.manifest) that
# scripts/test.sh runs. By default the seeds are <folder>/fuzz/seeds/<name>/,
# the dictionary <folder>/fuzz/<name>.dict, and the saved crash inputs
# <folder>/fuzz/regressions/<name>/ (each used when present).
function(qel_fuzzer name)
  if(NOT QEL_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DICT;RUNS;MAX_LEN;MAX_TIME" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(qel_fuzzers ${name})

  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  if(NOT ARG_SEEDS)
    set(ARG_SEEDS ${fuzz_dir}/seeds/${name})
  endif()
  if(NOT ARG_DICT AND EXISTS ${fuzz_dir}/${name}.dict)
    set(ARG_DICT ${fuzz_dir}/${name}.dict)
  endif()
  foreach(option RUNS MAX_LEN MAX_TIME)
    if(NOT ARG_${option})
      set(ARG_${option} 0)
    endif()
  endforeach()
  # Fields split by |: name, binary, runs, max_len, max_total_time (0: none),
  # dictionary, regressions folder, seeds...
  list(JOIN ARG_SEEDS "|" seeds)
  set_property(GLOBAL APPEND PROPERTY QEL_FUZZER_ROWS
    "${name}|$<TARGET_FILE:${name}>|${ARG_RUNS}|${ARG_MAX_LEN}|${ARG_MAX_TIME}|${ARG_DICT}|${fuzz_dir}/regressions/${name}|${seeds}")
endfunction()

# Writes the fuzzer manifest; called once, after every folder is added.
function(qel_write_fuzzer_manifest)
  if(NOT QEL_BUILD_FUZZERS)
    return()
  endif()
  get_property(rows GLOBAL PROPERTY QEL_FUZZER_ROWS)
  list(JOIN rows "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.manifest CONTENT "${text}\n")
endfunction()

# Settings of all test code (whatever links GoogleTest), applied once every
# folder is added: the shared precompiled header; in the sanitizer and cross
# builds, no optimisation (unoptimised test code compiles in half the time;
# the libraries under test keep their build's flags); in the optimised build,
# -Og and line tables only (-g1: the variable locations of optimised test
# code cost a fifth of its compile time, and -O2 a third more than -Og; the
# libraries, the benchmarks and the slow tests' subjects stay at -O2); under
# ASan, no UBSan null-pointer checks (a
# null dereference stops the test in ASan all the same, and the checks cost
# up to a quarter of a test file's compile time); and the test programs
# linked by gold where the toolchain has it (they are many and large, gold
# links them in about half the time, and they are never shipped). The files of
# one test target compile as one (unity build, QEL_UNITY_BUILD): at -O0 every
# file instantiates and emits the same GoogleTest and standard templates again,
# and a test program's files together compile in about half their time
# apart. The object and shared libraries compile the same way, with or without
# the tests (qel_unity_libraries): their files share most headers, and a
# controller's build then compiles the very translation units that CI tests
# (and takes their objects from the compiler cache). Static libraries keep one
# object per file (a program takes only the members it needs). A file that
# cannot share its translation unit (the same name in two anonymous
# namespaces, a macro that leaks) is listed in QEL_UNITY_ALONE;
# -DQEL_UNITY_BUILD=OFF compiles every file on its own, as CI does once for
# the libraries (scripts/test.sh), so that each source includes what it uses.
option(QEL_UNITY_BUILD "Compile the files of each test target and library as one" ON)
set(QEL_UNITY_ALONE
  master/common/ecat_list.cpp
  master/mailbox/ecatmailbox/aoe/ecatmailboxaoe_od.cpp
  master/mailbox/ecatmailbox/coe/ecatmailboxcoe.cpp
  master/mailbox/ecatmailbox/coe/ecatslaveod_master.cpp
  master/mailbox/ecatmailbox/ecatmailbox_engine.cpp
  master/modules/ecatchannel/src/ecatchannel/ecat_service_channel.cpp
  master/modules/ecateh/src/ecateh/ecateh.cpp
  master/modules/ecatextdriver/src/ecatextdriver/ecatextdriver.cpp
  master/modules/ecatmasterthreads/src/ecatmasterthreads/ecatmasterthreads.cpp
  master/modules/ecatobject/src/ecatobject/ecatobject_test.cpp
  master/modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.cpp
  master/mprs/test/ecatxml_robustness_test.cpp
  master/mprs/test/eni_generator.cpp
  master/osal/ecat_osal_msgqueue_test.cpp
  master/src_impl/ecatcmdcyclic_impl/ecatcommand.cpp
  master/src_impl/ecatdcsync/ecatdcinit.cpp
  master/src_impl/ecatdcsync/ecatdcinit_sim_test.cpp
  master/src_impl/ecatexplicit/ecatexplicit.cpp
  master/src_impl/ecatloader_impl/ecatmasterload_test.cpp
  master/src_impl/ecatmaster_impl/ecatmastercycle.cpp
  master/src_impl/ecatmaster_impl/ecatmasterdiag.cpp
  master/src_impl/ecatmaster_impl/ecatmasterload.cpp
  master/src_impl/ecatmaster_impl/ecatmasterworker.cpp
  master/src_impl/ecatmaster_impl/ecatuser_test.cpp
  master/src_impl/ecatprocessimage_impl/ecatpi.cpp
  master/src_impl/ecatprocessimage_impl/ecatprocessimage.cpp
  master/src_impl/ecatsendscheduler/ecatcyclicframes.cpp
  master/src_impl/ecatsendscheduler/ecatredundancy_test.cpp
  master/src_impl/ecatsendscheduler/ecatsendlogger.cpp
  master/src_impl/ecatsendscheduler/ecatsendscheduler.cpp
  master/src_impl/ecatstatemachine/ecatstatemachine.cpp
  master/src_impl/ecatstatemachine/ecatstatemachine_nomem_test.cpp
  master/src_impl/ecatstatemachine/ecattransitionunit.cpp
  motion/fb/mc_cam_sync_test.cpp
  motion/fb/mc_cam_table_test.cpp
  motion/fb/mc_coupling_test.cpp
  motion/fb/mc_csv_parser_test.cpp
  motion/fb/mc_fb_test.cpp
  motion/fb/mc_group_blocks_test.cpp
  motion/fb/mc_halt_test.cpp
  motion/fb/mc_move_test.cpp
  motion/fb/mc_reset_read_test.cpp
  motion/fb/mc_stop_home_power_test.cpp
  motion/kernel/busal.cpp
  motion/kernel/mc_axis_cycle.cpp
  motion/kernel/mc_axis_params.cpp
  motion/kernel/mc_blending.cpp
  motion/kernel/mc_buffer_absorb_test.cpp
  motion/kernel/mc_group.cpp
  motion/kernel/mc_kernel_path_test.cpp
  motion/kernel/mc_path_velocity.cpp
  motion/kernel/mc_path_velocity_test.cpp
  motion/kernel/mc_transition_circ.cpp
  motion/kernel/mc_transition_circ_test.cpp
  motion/kernel/mc_transition_fallback_circ.cpp
  motion/kernel/mc_transition_lin_test.cpp
  motion/kernel/mc_transition_sync.cpp
  motion/kernel/mc_transition_sync_test.cpp
  motion/kernel/mc_transition_vel.cpp
  motion/kernel/mc_transition_vel_test.cpp
  motion/planning/corner_arcs.cpp
  motion/planning/corner_property_test.cpp
  motion/planning/rml_geometry.cpp
  motion/planning/rml_limits.cpp
  motion/planning/rml_transforms.cpp
  motion/planning/rml_velocity_search.cpp
  platform/ecat_segment_sim/capture_test.cpp
  platform/ecat_segment_sim/coe_server.cpp
  platform/ecat_segment_sim/fault_plan.cpp
  platform/ecat_segment_sim/mailbox_server.cpp
  platform/ecat_segment_sim/mbx_allocation_test.cpp
  platform/ecat_segment_sim/mbx_protocols_test.cpp
  platform/ecat_segment_sim/mbx_queue_test.cpp
  platform/ecat_segment_sim/object_dictionary.cpp
  platform/ecat_segment_sim/soe_server.cpp
  platform/ecatmqel_v2/v2sim_segment.cpp
  rpcserver/binding/rpc_executor_user.cpp
  rpcserver/binding/rpc_logger_host.cpp
  rpcserver/binding/rpc_task_start.cpp
  rpcserver/gateway/ecat_over_udp.cpp
  rpcserver/handlers/rpc_bus_handlers.cpp
  rpcserver/handlers/rpc_handler_frame.cpp
  rpcserver/handlers/rpc_logger_handlers.cpp
  rpcserver/handlers/rpc_mailbox_handlers.cpp
  rpcserver/logger/ecat_data_logger.cpp
  rpcserver/pipe/ecat_pipe.cpp
  rpcserver/server/ecat_server.cpp
  rpcserver/server/ecat_simple_master_server.cpp
  rpcserver/tests/ecatmrpc_handlers_test.cpp
  services/em15/fb/qel_fb_pi.cpp
  services/em15/fb/qel_fb_status.cpp
  services/em15/service/qel_service_fieldbus.cpp
  services/em2/aux/qel_aux_master.cpp
  services/em2/binding/qel2_legacy.cpp
  services/em2/binding/qel2_server.cpp
  services/em2/runtime/qel_eni_loader.cpp
  services/em2/runtime/qel_event_processor.cpp
  services/em2/runtime/qel_mailbox_processor.cpp
  services/em2/runtime/qel_master_processor.cpp
  services/em2/runtime/qel_pi_client.cpp
  services/em2/runtime/qel_pi_processor.cpp
  services/em2/runtime/qel_state_control.cpp
  services/em2/runtime/qel_sync_loop.cpp
  services/em2/runtime/qel_thread_processor.cpp
  services/em2/runtime/qel_transaction.cpp
  services/em2/service/qel_service_exchange.cpp
  services/em2/tests/em2_legacy_test.cpp
  services/em2/tests/em2_segment_line.cpp
  test_support/broker_fixture_ini.cpp
  util/curve_math/curves_test.cpp
  util/curve_math/math_util.cpp
)
function(qel_test_code)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  set(unoptimised OFF)
  if(QEL_SANITIZER OR CMAKE_CROSSCOMPILING)
    set(unoptimised ON)
  endif()
  # UBSan's object-size check needs the optimiser's object sizes: at -O0 it
  # finds nothing (ASan checks those accesses), yet costs a fifth of a test
  # file's compile time.
  set(unoptimised_checks "")
  if(QEL_SANITIZER STREQUAL "address")
    set(unoptimised_checks -fno-sanitize=object-size)
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold QEL_TEST_LINKER_GOLD)
  qel_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs OR NOT ("GTest::gtest" IN_LIST libs OR "GTest::gmock" IN_LIST libs))
      # Test helpers that do not use GoogleTest (the segment simulator, the
      # fixtures and test beds) are not optimised under the sanitizers either:
      # at -O1 they compile in half as long again, and the tests' own code
      # runs unoptimised already.
      if(QEL_SANITIZER AND t MATCHES "test|segment_sim|loopback"
         AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
        target_compile_options(${t} PRIVATE -O0 ${unoptimised_checks})
      endif()
      continue()
    endif()
    if(unoptimised)
      target_compile_options(${t} PRIVATE -O0)
    elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${t} PRIVATE -Og -g1)
    endif()
    if(QEL_SANITIZER STREQUAL "address")
      target_compile_options(${t} PRIVATE -fno-sanitize=null ${unoptimised_checks})
    endif()
    # ccache hashes the precompiled header only in the preprocessed output
    # that this flag gives (scripts/ccache.sh).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
    if(t STREQUAL "qel_gtest_pch" OR t STREQUAL "qel_gtest_pch_pic")
      continue()
    endif()
    if(NOT type STREQUAL "STATIC_LIBRARY")
      qel_unity_build(${t})
    endif()
    if(type STREQUAL "EXECUTABLE" AND QEL_TEST_LINKER_GOLD)
      target_link_options(${t} PRIVATE -fuse-ld=gold)
    endif()
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(NOT pic)
      continue()
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM qel_gtest_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM qel_gtest_pch_pic)
    endif()
  endforeach()
endfunction()

# qel_unity_libraries(): the unity build of every object, shared and module
# library that is not test code (test code: qel_test_code); called once,
# after every folder is added, whether tests are built or not.
function(qel_unity_libraries)
  qel_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(OBJECT|SHARED|MODULE)_LIBRARY$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs OR NOT ("GTest::gtest" IN_LIST libs OR "GTest::gmock" IN_LIST libs))
      qel_unity_build(${t})
    endif()
  endforeach()
endfunction()

# qel_unity_build(<target>): compiles the target's C++ files, up to eight at
# a time, as one translation unit each, but those in QEL_UNITY_ALONE (paths
# below the source root) apart. The unity files include the sources by paths
# relative to themselves (CMake's own UNITY_BUILD writes absolute ones), so
# that two checkouts of one commit still share their objects in the compiler
# cache.
function(qel_unity_build target)
  if(NOT QEL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept "")
  set(joined "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE below_root)
    if(below_root IN_LIST QEL_UNITY_ALONE)
      list(APPEND kept ${path})
    else()
      list(APPEND joined ${path})
    endif()
  endforeach()
  list(LENGTH joined count)
  if(count LESS 2)
    return()
  endif()
  set(unity_dir ${binary_dir}/qel_unity)
  set(batch 0)
  while(joined)
    set(text "")
    foreach(i RANGE 7)
      if(NOT joined)
        break()
      endif()
      list(POP_FRONT joined path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${unity_dir} OUTPUT_VARIABLE relative)
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(unity_file ${unity_dir}/${target}_${batch}.cpp)
    file(CONFIGURE OUTPUT ${unity_file} CONTENT "${text}" @ONLY)
    list(APPEND kept ${unity_file})
    math(EXPR batch "${batch} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# qel_all_targets(<out>): every target of the tree, folder by folder.
function(qel_all_targets out)
  set(all "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Adds to qel_libraries (what scripts/build.sh builds) every shared library
# that is not test code (nor marked QEL_TEST_ONLY, as a stand-in that only
# tests load); called once, after every folder is added.
function(qel_libraries)
  qel_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(test_only ${t} QEL_TEST_ONLY)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT test_only
       AND NOT ("GTest::gtest" IN_LIST libs OR "benchmark::benchmark" IN_LIST libs))
      add_dependencies(qel_libraries ${t})
    endif()
  endforeach()
endfunction()
