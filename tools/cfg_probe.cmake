# The CFG engine's developer probe (test equipment): prints what recovery found.
add_executable(cfg-probe ${CMAKE_CURRENT_LIST_DIR}/cfg-probe.cpp)
target_link_libraries(cfg-probe PRIVATE corvalent_cfg corvalent_cli)
