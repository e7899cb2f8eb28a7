# The two host examples built inside the tree as well, against its own
# targets, and run as tests of every preset (so under the sanitizers and on
# ARM too); scripts/examples.sh builds the same sources against an installed
# tree. The master is found by name in the full set's folder
# (ecatmqel_v2_library_path of platform/ecatmqel_v2/ sets the test's library
# path, and under qemu-arm the target's emulator, which the test command, a
# target name, takes).
if(NOT QEL_BUILD_TESTS)
  return()
endif()
add_executable(example_motion_host ${CMAKE_CURRENT_LIST_DIR}/motion_host.cpp)
target_link_libraries(example_motion_host PRIVATE motion_engine drive_simulation)
add_test(NAME example_motion_host COMMAND example_motion_host)

# The master opened by name from the full set's folder.
add_executable(example_master_on_sim ${CMAKE_CURRENT_LIST_DIR}/master_on_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/master_host.cpp)
target_link_libraries(example_master_on_sim PRIVATE ecat_segment_sim qel_test_support ecatmqel_headers
  ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(example_master_on_sim ecatmqel_full)
add_test(NAME example_master_on_sim COMMAND example_master_on_sim
  ${PROJECT_SOURCE_DIR}/master/src_impl/ecatloader_impl/test_data/process_data_three_slaves.xml)
ecatmqel_v2_library_path(example_master_on_sim ${PROJECT_BINARY_DIR}/master/full)
set_tests_properties(example_motion_host example_master_on_sim PROPERTIES TIMEOUT 120)
