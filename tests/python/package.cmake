# The installed package: pip installs this tree into a fresh virtual environment, reusing
# this build's modules, and the Python tests run against what it installed. pip runs on
# the system's Python, whose setuptools and wheel are Debian's packages (the modules are
# built for the same Python version).
if(TARGET corvalent_python AND TARGET jessamor AND TARGET pradwick)
  include(${PROJECT_SOURCE_DIR}/cmake/PythonAreas.cmake)
  find_program(CORVALENT_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  corvalent_sanitizer_preload(package_preload)
  add_test(NAME python_installed_package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/installed_package.sh ${CORVALENT_SYSTEM_PYTHON}
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} "${package_preload}"
                   ${CMAKE_CURRENT_SOURCE_DIR}/test_package.py
                   ${CMAKE_CURRENT_SOURCE_DIR}/test_corvalent.py
                   ${PROJECT_SOURCE_DIR}/tests/cfgtext_graphs/test_jessamor.py
                   -m cfgtext_pradwick_test)
  set_tests_properties(python_installed_package PROPERTIES
    ENVIRONMENT "CORVALENT_FIRMWARE_ELF=${CORVALENT_FIXTURE_DIR}/slicer_cm4.elf;JESSAMOR_FIRMWARE_BLOCKS=${CMAKE_CURRENT_BINARY_DIR}/jessamor_slicer_cm4.blocks.csv;CORVALENT_BIN=$<TARGET_FILE:corvalent>;CFGTEXT_FIXTURE_DIR=${CORVALENT_FIXTURE_DIR}"
    FIXTURES_REQUIRED jessamor_firmware_blocks
    # Only one pip build in the source tree at a time.
    RESOURCE_LOCK corvalent_source_tree
    TIMEOUT 900)
endif()
