# Every dependency comes from Debian's packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)

find_package(LLVM 16 REQUIRED CONFIG PATHS /usr/lib/llvm-16/lib/cmake/llvm NO_DEFAULT_PATH)
add_library(deps_llvm INTERFACE)
target_include_directories(deps_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
target_compile_definitions(deps_llvm INTERFACE ${LLVM_DEFINITIONS})
# Linking LLVM's component archives instead of the shared library spares every run the
# relocation and the static constructors of the whole of libLLVM (tens of milliseconds at
# start-up; a third of a second under AddressSanitizer, which also scans its data for
# leaks at exit) at the cost of larger binaries. It is the default of Release builds and of
# the sanitizer build, whose tests start programs by the thousand.
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CORVALENT_SANITIZE)
  set(CORVALENT_STATIC_LLVM_DEFAULT ON)
else()
  set(CORVALENT_STATIC_LLVM_DEFAULT OFF)
endif()
option(CORVALENT_STATIC_LLVM "Link the LLVM components statically" ${CORVALENT_STATIC_LLVM_DEFAULT})
if(CORVALENT_STATIC_LLVM)
  llvm_map_components_to_libnames(CORVALENT_LLVM_LIBS object debuginfodwarf demangle support)
  target_link_libraries(deps_llvm INTERFACE ${CORVALENT_LLVM_LIBS})
else()
  target_link_libraries(deps_llvm INTERFACE LLVM)
endif()

pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone>=5.0)
# Release programs take capstone's archive for the same reason as LLVM's: its shared
# library alone carries some eighty thousand relocations for the loader.
find_library(CAPSTONE_ARCHIVE NAMES libcapstone.a HINTS ${CAPSTONE_LIBRARY_DIRS})
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CAPSTONE_ARCHIVE)
  set_target_properties(PkgConfig::CAPSTONE PROPERTIES INTERFACE_LINK_LIBRARIES "${CAPSTONE_ARCHIVE}")
endif()
# Packages that several areas link are looked up once here; one that a single area links
# is looked up by that area (src/<area>/CMakeLists.txt).
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CGRAPH REQUIRED IMPORTED_TARGET libcgraph)
# Only the storage area compresses with libdeflate, but the Python modules' copy of that
# area (PythonAreas.cmake) links it from another folder, where an area's own look-up is
# not seen.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# Programs that build the test fixtures.
find_program(CLANG16 clang-16)
find_program(LLD16 ld.lld-16)
find_program(LLVM_MC16 llvm-mc-16)
find_program(YAML2OBJ16 yaml2obj-16)
find_program(LLVM_OBJCOPY16 llvm-objcopy-16)
find_program(LLVM_STRIP16 llvm-strip-16)
find_program(ARM_NONE_EABI_GCC arm-none-eabi-gcc)
find_program(AARCH64_GCC aarch64-linux-gnu-gcc)
find_program(AARCH64_STRIP aarch64-linux-gnu-strip)
