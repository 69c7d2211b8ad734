corvalent_test(symbols_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/symbol_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plt_resolver_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/demangling_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/var_manager_test.cpp
  DEPS corvalent_symbols)
