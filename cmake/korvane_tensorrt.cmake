# TensorRT for the cuda platform: the target korvane_tensorrt, its headers and libnvinfer, found in
# TENSORRT_ROOT (a CMake variable, defaulting to the environment's) or else in the system's folders.
set(TENSORRT_ROOT "$ENV{TENSORRT_ROOT}" CACHE PATH "TensorRT's folder, holding include/NvInfer.h and lib/libnvinfer.so")
# A root changed after a search is searched again rather than keeping what the old one found.
if(NOT "${TENSORRT_ROOT}" STREQUAL "${KORVANE_TENSORRT_SEARCHED}")
  unset(TENSORRT_INCLUDE_DIR CACHE)
  unset(TENSORRT_NVINFER CACHE)
endif()
set(KORVANE_TENSORRT_SEARCHED "${TENSORRT_ROOT}" CACHE INTERNAL "The TENSORRT_ROOT of the cached search")
if(TENSORRT_ROOT)
  set(search PATHS ${TENSORRT_ROOT} NO_DEFAULT_PATH)
  set(searched "${TENSORRT_ROOT}")
else()
  set(search)
  set(searched "the system's folders")
endif()
set(how "set TENSORRT_ROOT (-DTENSORRT_ROOT=<folder> or the environment variable) to the folder holding include/NvInfer.h and lib/libnvinfer.so")
find_path(TENSORRT_INCLUDE_DIR NvInfer.h ${search} PATH_SUFFIXES include)
if(NOT TENSORRT_INCLUDE_DIR)
  message(FATAL_ERROR "TensorRT's NvInfer.h not found in ${searched} (looked in include/): ${how}")
endif()
find_library(TENSORRT_NVINFER nvinfer ${search} PATH_SUFFIXES lib lib64)
if(NOT TENSORRT_NVINFER)
  message(FATAL_ERROR "TensorRT's libnvinfer not found in ${searched} (looked in lib/ and lib64/): ${how}")
endif()
message(STATUS "TensorRT: ${TENSORRT_INCLUDE_DIR}, ${TENSORRT_NVINFER}")

add_library(korvane_tensorrt INTERFACE)
# System headers: warnings inside TensorRT's own headers are not ours to fix.
target_include_directories(korvane_tensorrt SYSTEM INTERFACE ${TENSORRT_INCLUDE_DIR})
target_link_libraries(korvane_tensorrt INTERFACE ${TENSORRT_NVINFER})
# TensorRT 8.5 marks the implicit-batch binding API deprecated, which the library's plans use; the
# warning is silenced in this tree on this platform, not for the installed package's users.
target_compile_options(korvane_tensorrt INTERFACE
  "$<BUILD_INTERFACE:$<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-declarations>>"
  "$<BUILD_INTERFACE:$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wno-deprecated-declarations>>")
