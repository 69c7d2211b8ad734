corvalent_test(cfg_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/function_test.cpp ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cpp ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/regions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/starts_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/a64_shapes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/thumb_shapes_test.cpp
  DEPS corvalent_cfg corvalent_core corvalent_support)
