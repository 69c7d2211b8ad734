# corvalent_python_areas(<module> <area>...): links a Python module with area libraries
# built as position-independent code, which a shared object needs.
#
# Release builds compile the areas position-dependent (-fno-pie) and link LLVM's and
# capstone's archives, for the programs' start-up time. There, each area gets a second,
# position-independent copy, corvalent_<area>_pic, compiled from the same sources, whose
# area dependencies are the _pic copies as well and which links the shared libLLVM and
# libcapstone. Other builds compile the areas themselves position-independent (-fPIC in
# place of the compiler's -fPIE: the same code for the programs, one compilation) and
# already link the shared LLVM and capstone.
include_guard(GLOBAL)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # The packages that areas look up for themselves, for the copies made here.
  find_package(fmt REQUIRED)
  find_package(Threads REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(pugixml REQUIRED)
  find_package(rapidfuzz REQUIRED)
endif()

if(NOT TARGET deps_capstone_shared)
  find_library(CAPSTONE_SHARED NAMES libcapstone.so capstone HINTS ${CAPSTONE_LIBRARY_DIRS} REQUIRED)
  add_library(deps_capstone_shared INTERFACE)
  target_include_directories(deps_capstone_shared SYSTEM INTERFACE ${CAPSTONE_INCLUDE_DIRS})
  target_link_libraries(deps_capstone_shared INTERFACE ${CAPSTONE_SHARED})
  add_library(deps_llvm_shared INTERFACE)
  target_include_directories(deps_llvm_shared SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
  target_compile_definitions(deps_llvm_shared INTERFACE ${LLVM_DEFINITIONS})
  target_link_libraries(deps_llvm_shared INTERFACE LLVM)
endif()

function(corvalent_pic_copy area)
  if(TARGET corvalent_${area}_pic)
    return()
  endif()
  get_target_property(sources corvalent_${area} SOURCES)
  get_target_property(source_dir corvalent_${area} SOURCE_DIR)
  get_target_property(links corvalent_${area} LINK_LIBRARIES)
  set(absolute_sources "")
  foreach(source IN LISTS sources)
    if(IS_ABSOLUTE ${source})
      list(APPEND absolute_sources ${source})
    else()
      list(APPEND absolute_sources ${source_dir}/${source})
    endif()
  endforeach()
  # The copy exists before its dependencies are copied, so an area that several others
  # link is found by the check above and copied once.
  add_library(corvalent_${area}_pic STATIC EXCLUDE_FROM_ALL ${absolute_sources})
  get_target_property(options corvalent_${area} COMPILE_OPTIONS)
  list(REMOVE_ITEM options -fno-pie)
  set_target_properties(corvalent_${area}_pic PROPERTIES POSITION_INDEPENDENT_CODE ON COMPILE_OPTIONS "${options}")
  get_target_property(includes corvalent_${area} INCLUDE_DIRECTORIES)
  target_include_directories(corvalent_${area}_pic PUBLIC ${PROJECT_SOURCE_DIR}/src PRIVATE ${includes})
  get_target_property(system_includes corvalent_${area} INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
  if(system_includes)
    target_include_directories(corvalent_${area}_pic SYSTEM PUBLIC ${system_includes})
  endif()
  set(pic_links "")
  foreach(link IN LISTS links)
    if(link MATCHES "^corvalent_(.+)$")
      corvalent_pic_copy(${CMAKE_MATCH_1})
      list(APPEND pic_links corvalent_${CMAKE_MATCH_1}_pic)
    elseif(link STREQUAL "deps_llvm")
      list(APPEND pic_links deps_llvm_shared)
    elseif(link STREQUAL "PkgConfig::CAPSTONE")
      list(APPEND pic_links deps_capstone_shared)
    else()
      list(APPEND pic_links ${link})
    endif()
  endforeach()
  target_link_libraries(corvalent_${area}_pic PUBLIC ${pic_links})
endfunction()

# Marks an area library and the area libraries it links position-independent.
function(corvalent_make_position_independent area)
  get_target_property(done corvalent_${area} POSITION_INDEPENDENT_CODE)
  if(done)
    return()
  endif()
  set_target_properties(corvalent_${area} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(links corvalent_${area} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link MATCHES "^corvalent_(.+)$")
      corvalent_make_position_independent(${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

function(corvalent_python_areas module)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    foreach(area IN LISTS ARGN)
      corvalent_pic_copy(${area})
      target_link_libraries(${module} PRIVATE corvalent_${area}_pic)
    endforeach()
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${module} ${property})
      if(options)
        list(REMOVE_ITEM options -fno-pie -no-pie)
        set_target_properties(${module} PROPERTIES ${property} "${options}")
      endif()
    endforeach()
  else()
    foreach(area IN LISTS ARGN)
      corvalent_make_position_independent(${area})
      target_link_libraries(${module} PRIVATE corvalent_${area})
    endforeach()
  endif()
endfunction()

# The environment of a test that runs the machine's Python on the built modules. In a
# sanitizer build the modules carry AddressSanitizer, whose runtime must be loaded before
# anything else in the process: the interpreter itself is not instrumented, so the runtime
# is preloaded, and leak checking is off (the interpreter keeps its objects until exit).
# The libraries to preload ("" outside a sanitizer build): the sanitizer's runtime, and the
# C++ runtime too, since the sanitizer finds the exception machinery it wraps only in
# libraries loaded before it starts, and the interpreter loads none of its own.
function(corvalent_sanitizer_preload out_var)
  set(preload "")
  if(CORVALENT_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                    OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(preload "${asan_runtime}:${cxx_runtime}")
  endif()
  set(${out_var} "${preload}" PARENT_SCOPE)
endfunction()

function(corvalent_python_test_env out_var)
  set(env "PYTHONPATH=${PROJECT_BINARY_DIR}/python")
  corvalent_sanitizer_preload(preload)
  if(preload)
    list(APPEND env "LD_PRELOAD=${preload}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set(${out_var} "${env}" PARENT_SCOPE)
endfunction()
