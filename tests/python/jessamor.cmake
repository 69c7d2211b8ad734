# The block graphs: the C++ tests of the library, and the tests of the Python module.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/cfgtext_graphs ${PROJECT_BINARY_DIR}/tests/cfgtext_graphs)

if(TARGET jessamor)
  include(${PROJECT_SOURCE_DIR}/cmake/PythonAreas.cmake)
  corvalent_python_test_env(python_env)
  # The blocks table of the Cortex-M4 firmware fixture, written by the analysis program.
  set(jessamor_firmware_blocks ${CMAKE_CURRENT_BINARY_DIR}/jessamor_slicer_cm4.blocks.csv)
  add_test(NAME python_jessamor_firmware_blocks
           COMMAND $<TARGET_FILE:corvalent> -e ${CORVALENT_FIXTURE_DIR}/slicer_cm4.elf --blocks ${jessamor_firmware_blocks})
  set_tests_properties(python_jessamor_firmware_blocks PROPERTIES FIXTURES_SETUP jessamor_firmware_blocks)
  add_test(NAME python_jessamor
           COMMAND ${CORVALENT_PYTHON_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cfgtext_graphs/test_jessamor.py)
  set_tests_properties(python_jessamor PROPERTIES
    ENVIRONMENT "${python_env};JESSAMOR_FIRMWARE_BLOCKS=${jessamor_firmware_blocks}"
    FIXTURES_REQUIRED jessamor_firmware_blocks
    TIMEOUT 300)
endif()
