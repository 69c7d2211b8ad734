# corvalent_area(<area> SOURCES ... DEPS ...): one static library per area, named
# corvalent_<area>, with headers beside the sources (included as "<area>/x.h").
# A library never links the command line (corvalent_cli): programs parse it and call the
# library's entries.
function(corvalent_area area)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if("corvalent_cli" IN_LIST A_DEPS)
    message(FATAL_ERROR "corvalent_${area}: a library does not link corvalent_cli; command lines belong to apps/")
  endif()
  add_library(corvalent_${area} STATIC ${A_SOURCES})
  target_include_directories(corvalent_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(corvalent_${area} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(corvalent_${area} PUBLIC ${A_DEPS})
endfunction()

# corvalent_test(<name> SOURCES ... DEPS ... [FIXTURES f...] [LABELS ...]): one
# GoogleTest program; FIXTURES names ctest fixtures (FIXTURES_REQUIRED).
function(corvalent_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;FIXTURES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    FIXTURE_DIR="${CORVALENT_FIXTURE_DIR}"
    FIXTURE_SRC_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    STAND_IN_DIR="${PROJECT_BINARY_DIR}/tools/stand-ins"
    TOOLS_BIN_DIR="${PROJECT_BINARY_DIR}/apps")
  add_dependencies(${name} fixtures)
  set(props TIMEOUT 600)
  if(T_FIXTURES)
    string(REPLACE ";" "\\;" fixtures_escaped "${T_FIXTURES}")
    list(APPEND props FIXTURES_REQUIRED "${fixtures_escaped}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
