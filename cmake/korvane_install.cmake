# cmake --install: the library and its platform libraries, the public headers under
# include/korvane, the korvane tool, the class names, the CMake package korvane::korvane and a
# pkg-config file. The installed library carries the constants it was configured with.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVANE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/korvane)
set(KORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)

if(KORVANE_PLATFORM STREQUAL "cpu")
  set(platform_targets korvane_cudart korvane_nvinfer)
  file(GLOB platform_headers ${PROJECT_SOURCE_DIR}/platform/cpu/cudart/include/*.h
                             ${PROJECT_SOURCE_DIR}/platform/cpu/engine/include/*.h)
else()
  set(platform_targets korvane_tensorrt)
  set(platform_headers)
endif()
# The installed libraries find each other beside themselves.
foreach(target korvane ${platform_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
install(TARGETS korvane ${platform_targets} EXPORT korvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${KORVANE_INSTALL_INCLUDEDIR})
file(GLOB library_headers ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/korvane_*.h)
install(FILES ${library_headers} ${platform_headers} ${PROJECT_SOURCE_DIR}/plugin/yololayer.h
  DESTINATION ${KORVANE_INSTALL_INCLUDEDIR})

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

# pkg-config: the same constants as the CMake package, as definitions.
set(KORVANE_PC_CFLAGS "")
foreach(definition ${KORVANE_CONSTANTS})
  string(REPLACE "\"" "\\\"" definition "${definition}")
  string(APPEND KORVANE_PC_CFLAGS " -D${definition}")
endforeach()
if(KORVANE_PLATFORM STREQUAL "cpu")
  set(KORVANE_PC_LIBS "-lkorvane -lkorvane_nvinfer -lkorvane_cudart")
else()
  set(KORVANE_PC_LIBS "-lkorvane -lnvinfer -lcudart")
endif()
# Relocatable: the prefix is found from where the file lies.
string(REGEX REPLACE "[^/]+" ".." KORVANE_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
