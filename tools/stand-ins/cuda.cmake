# Stand-ins for the CUDA binary tools (cuobjdump, nvdisasm, cu++filt), built under their
# own names into tools/stand-ins of the build tree, and fatbin-pack, which writes the fat
# binaries of the fixtures. Tests select the stand-ins through CUDA_TOOL_OBJDUMP,
# CUDA_TOOL_DISASSM and CUDA_TOOL_FILT.
set(CUDA_STAND_IN_DIR ${PROJECT_BINARY_DIR}/tools/stand-ins)
foreach(tool IN ITEMS cuobjdump nvdisasm cu++filt)
  string(REPLACE "+" "x" target_name "stand-in-${tool}")
  add_executable(${target_name} ${CMAKE_CURRENT_LIST_DIR}/${tool}.cpp)
  set_target_properties(${target_name} PROPERTIES OUTPUT_NAME ${tool} RUNTIME_OUTPUT_DIRECTORY ${CUDA_STAND_IN_DIR})
  target_compile_options(${target_name} PRIVATE -Wall -Wextra)
endforeach()
target_link_libraries(stand-in-cuobjdump PRIVATE corvalent_core)
target_link_libraries(stand-in-nvdisasm PRIVATE corvalent_core)
target_link_libraries(stand-in-cuxxfilt PRIVATE deps_llvm)
add_executable(fatbin-pack ${CMAKE_CURRENT_LIST_DIR}/fatbin-pack.cpp)
add_custom_target(cuda-stand-ins DEPENDS stand-in-cuobjdump stand-in-nvdisasm stand-in-cuxxfilt)
