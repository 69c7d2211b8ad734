# The Python module of the main analysis, run by the machine's Python on a firmware fixture.
if(TARGET corvalent_python AND TARGET jessamor)
  include(${PROJECT_SOURCE_DIR}/cmake/PythonAreas.cmake)
  corvalent_python_test_env(python_env)
  add_test(NAME python_corvalent
           COMMAND ${CORVALENT_PYTHON_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_corvalent.py)
  set_tests_properties(python_corvalent PROPERTIES
    ENVIRONMENT "${python_env};CORVALENT_FIRMWARE_ELF=${CORVALENT_FIXTURE_DIR}/slicer_cm4.elf"
    TIMEOUT 600)
endif()
