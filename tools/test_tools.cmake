add_executable(fixture-patch ${CMAKE_CURRENT_LIST_DIR}/fixture-patch.cpp)
