# The trace bundle validator on bundles that the trace processor writes, with the
# stand-in decoder, for the AArch64 fixture.
corvalent_test(trace_lorrim_brenna_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lorrim_brenna_test.cpp
  DEPS corvalent_trace corvalent_cfg corvalent_core corvalent_support)
add_dependencies(trace_lorrim_brenna_tests brenna lorrim stand-in-kestrum)
