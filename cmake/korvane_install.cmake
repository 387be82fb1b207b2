# cmake --install: the library and its platform libraries, the public headers under
# include/korvane (reached as <korvane/...>), the CPU platform's CUDA and TensorRT headers in a
# folder of their own, the korvane tool, the class names, the CMake package korvane::korvane and a
# pkg-config file. The installed library carries the constants it was configured with.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)
# The stand-ins' NvInfer.h and cuda_runtime.h would shadow the real ones: a CUDA package has no
# such folder and a CPU package's users get it from the package.
set(KORVANE_INSTALL_PLATFORM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/korvane/cpu-platform)

if(KORVANE_PLATFORM STREQUAL "cpu")
  set(platform_targets korvane_cudart korvane_nvinfer)
  file(GLOB platform_headers ${PROJECT_SOURCE_DIR}/platform/cpu/cudart/include/*.h
                             ${PROJECT_SOURCE_DIR}/platform/cpu/engine/include/*.h)
  install(FILES ${platform_headers} DESTINATION ${KORVANE_INSTALL_PLATFORM_INCLUDEDIR})
  install(TARGETS ${platform_targets} EXPORT korvaneTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${KORVANE_INSTALL_PLATFORM_INCLUDEDIR})
else()
  set(platform_targets korvane_tensorrt)
  install(TARGETS ${platform_targets} EXPORT korvaneTargets)
endif()
foreach(target korvane ${platform_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # The installed libraries find each other beside themselves. Releases before 1.0 may change
    # the interface with each minor version, as the package's version check assumes.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN"
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
endforeach()
install(TARGETS korvane EXPORT korvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The headers include each other by quoted name, found beside themselves.
file(GLOB library_headers ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/korvane_*.h)
install(FILES ${library_headers} ${PROJECT_SOURCE_DIR}/plugin/yololayer.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane)

# The tool finds the names relative to itself: ../share/korvane/labels.
set_target_properties(korvane_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS korvane_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/labels DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/export_wts.py DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME korvane-export-wts)

install(EXPORT korvaneTargets NAMESPACE korvane:: DESTINATION ${KORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvaneConfig.cmake INSTALL_DESTINATION ${KORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvaneConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/korvaneConfigVersion.cmake
  DESTINATION ${KORVANE_INSTALL_CMAKEDIR})

# pkg-config: the same constants as the CMake package, as definitions a shell passes unchanged;
# the post-processing mode, a string literal, is read by the library's own sources only.
set(KORVANE_PC_CFLAGS "")
foreach(definition ${KORVANE_CONSTANTS})
  if(NOT definition MATCHES "\"")
    string(APPEND KORVANE_PC_CFLAGS " -D${definition}")
  endif()
endforeach()
if(KORVANE_PLATFORM STREQUAL "cpu")
  string(APPEND KORVANE_PC_CFLAGS " -I\${prefix}/${KORVANE_INSTALL_PLATFORM_INCLUDEDIR}")
  set(KORVANE_PC_LIBS "-lkorvane -lkorvane_nvinfer -lkorvane_cudart")
else()
  get_filename_component(tensorrt_libdir ${TENSORRT_NVINFER} DIRECTORY)
  # System headers, as in the build: their warnings are not the user's.
  string(APPEND KORVANE_PC_CFLAGS " -isystem ${TENSORRT_INCLUDE_DIR} -isystem ${CUDAToolkit_INCLUDE_DIRS}")
  set(KORVANE_PC_LIBS "-lkorvane -L${tensorrt_libdir} -lnvinfer -L${CUDAToolkit_LIBRARY_DIR} -lcudart")
endif()
# Relocatable: the prefix is found from where the file lies.
string(REGEX REPLACE "[^/]+" ".." KORVANE_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
