# The pradwick module under the machine's python3, importing it from the build's python
# folder. In the sanitizer build the module carries ASan, whose runtime must be loaded
# before anything else: the test preloads it into python3 (and ignores the interpreter's
# own leaks at exit), so the module's code runs under the sanitizers here too.
if(TARGET pradwick)
  if(Python_EXECUTABLE)
    set(pradwick_python ${Python_EXECUTABLE})
  else()
    find_program(pradwick_python python3 REQUIRED)
  endif()
  set(pradwick_env
    PYTHONPATH=${PROJECT_BINARY_DIR}/python
    PYTHONDONTWRITEBYTECODE=1
    CORVALENT_BIN=$<TARGET_FILE:corvalent>
    CFGTEXT_FIXTURE_DIR=${CORVALENT_FIXTURE_DIR})
  if(CORVALENT_SANITIZE)
    # libstdc++ is preloaded too: ASan finds the C++ runtime's throw only when it is
    # there at start-up, and python3 itself does not load it.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE pradwick_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                    OUTPUT_VARIABLE pradwick_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND pradwick_env LD_PRELOAD=${pradwick_libasan}:${pradwick_libstdcxx} ASAN_OPTIONS=detect_leaks=0)
  endif()
  add_test(NAME cfgtext_pradwick_python
    COMMAND ${pradwick_python} -m unittest -v cfgtext_pradwick_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(cfgtext_pradwick_python PROPERTIES ENVIRONMENT "${pradwick_env}" TIMEOUT 300)
endif()
