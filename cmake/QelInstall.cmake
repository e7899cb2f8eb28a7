# What `cmake --install <build> --prefix <dir>` puts in place, and the CMake
# package a host project finds there:
#
#   lib/                       the deliverable shared libraries but the master
#   lib/ecatmqel/<set>/        the master of each feature set (libecatmqel.so,
#                              all three under the same name: a process picks
#                              one by its library path) and its relocatable
#                              objects libecatmqel_static.o and
#                              libecatmqel_core_static.o
#   include/<library>/         the exported headers
#   lib/cmake/QelMotionRuntime/ the package (find_package(QelMotionRuntime))
#
# Test programs, benchmarks and the stand-ins under platform/ are not
# installed. The stand-ins of the host framework (and the simulated segment
# and broker the master example runs on) are described for the same
# find_package by a package file of the build tree, <build>/stand-ins/
# (qel_stand_in_package below).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QEL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QelMotionRuntime)

function(qel_install)
  set(libraries message_ring curve_math motion_engine ecatmrpc service_ecatmqel15_core service_ecatmqel2_core
      motion_gateway)
  # The libraries that link others of the list find them beside themselves
  # (the gateway its motion engine and plug-in, they the utility libraries).
  set_target_properties(motion_engine service_ecatmqel15_core service_ecatmqel2_core motion_gateway
    PROPERTIES INSTALL_RPATH "\$ORIGIN")
  install(TARGETS ${libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(set IN LISTS ECAT_FEATURE_SETS)
    set(out_dir ${PROJECT_BINARY_DIR}/master/${set})
    install(TARGETS ecatmqel_${set} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ecatmqel/${set})
    install(FILES ${out_dir}/libecatmqel_static.o ${out_dir}/libecatmqel_core_static.o
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/ecatmqel/${set})
  endforeach()
  # One folder per library; nonstd/ for curve_math's value-or-error type.
  foreach(dir curve_math ecatmqel ecatmrpc message_ring motion_engine motion_gateway nonstd service_ecatmqel15
      service_ecatmqel2)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
      FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
  endforeach()

  set(QEL_MASTER_SETS ${ECAT_FEATURE_SETS})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QelMotionRuntimeConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QelMotionRuntimeConfig.cmake
    INSTALL_DESTINATION ${QEL_PACKAGE_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  # A host asks for a version of the same major number; the file also refuses
  # a package of another pointer size (an armhf install in a native build).
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/QelMotionRuntimeConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/QelMotionRuntimeConfig.cmake
    ${PROJECT_BINARY_DIR}/QelMotionRuntimeConfigVersion.cmake DESTINATION ${QEL_PACKAGE_DIR})
endfunction()

# <build>/stand-ins/QelHostConfig.cmake: the targets QelHost::<library> that
# the installed package links for the host framework, made of this tree's
# stand-ins, and (test builds) QelHost::ecat_segment_sim and
# QelHost::broker_fixture for the master example. <build>/stand-ins/library-path
# holds the stand-ins' folders for LD_LIBRARY_PATH.
function(qel_stand_in_package)
  set(dir ${PROJECT_BINARY_DIR}/stand-ins)
  set(text "# Generated: this build tree's stand-ins of the host framework (not installed).\n")
  set(path "")
  foreach(lib host_os object_registry cycle_runner motion_engine_types drive_simulation ini_reader file_store
      host_services)
    string(APPEND text "if(NOT TARGET QelHost::${lib})\n"
      "  add_library(QelHost::${lib} SHARED IMPORTED)\n"
      "  set_target_properties(QelHost::${lib} PROPERTIES IMPORTED_LOCATION \"$<TARGET_FILE:${lib}>\"\n"
      "    INTERFACE_INCLUDE_DIRECTORIES \"${PROJECT_SOURCE_DIR}/platform/${lib}/include\")\n"
      "endif()\n")
    list(APPEND path "$<TARGET_FILE_DIR:${lib}>")
  endforeach()
  string(APPEND text "if(NOT TARGET QelHost::ecatmqel_v2_headers)\n"
    "  add_library(QelHost::ecatmqel_v2_headers INTERFACE IMPORTED)\n"
    "  set_target_properties(QelHost::ecatmqel_v2_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES\n"
    "    \"${PROJECT_SOURCE_DIR}/platform/ecatmqel_v2/include;${PROJECT_SOURCE_DIR}/platform/ecatmqel_v2\")\n"
    "endif()\n")
  if(TARGET qel_test_support)
    string(APPEND text "if(NOT TARGET QelHost::ecat_segment_sim)\n"
      "  find_package(Threads REQUIRED)\n"
      "  add_library(QelHost::ecat_segment_sim STATIC IMPORTED)\n"
      "  set_target_properties(QelHost::ecat_segment_sim PROPERTIES IMPORTED_LOCATION \"$<TARGET_FILE:ecat_segment_sim>\"\n"
      "    INTERFACE_INCLUDE_DIRECTORIES \"${PROJECT_SOURCE_DIR}/platform/ecat_segment_sim/include\"\n"
      "    INTERFACE_LINK_LIBRARIES \"${ECATSIM_EXPAT_LIBRARY};Threads::Threads\" INTERFACE_COMPILE_FEATURES cxx_std_23)\n"
      "  add_library(QelHost::broker_fixture STATIC IMPORTED)\n"
      "  set_target_properties(QelHost::broker_fixture PROPERTIES IMPORTED_LOCATION \"$<TARGET_FILE:qel_test_support>\"\n"
      "    INTERFACE_INCLUDE_DIRECTORIES \"${PROJECT_SOURCE_DIR}/test_support/include\"\n"
      "    INTERFACE_LINK_LIBRARIES \"$<TARGET_FILE:qel_test_paths>;Threads::Threads\")\n"
      "endif()\n")
  endif()
  file(GENERATE OUTPUT ${dir}/QelHostConfig.cmake CONTENT "${text}")
  list(JOIN path ":" path)
  file(GENERATE OUTPUT ${dir}/library-path CONTENT "${path}\n")
endfunction()
