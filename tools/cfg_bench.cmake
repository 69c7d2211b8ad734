# The CFG engine benchmark (bench/run_cfg_bench.sh runs it on a large real ELF).
add_executable(cfg-bench ${PROJECT_SOURCE_DIR}/bench/cfg_bench.cpp)
target_link_libraries(cfg-bench PRIVATE corvalent_cfg)
