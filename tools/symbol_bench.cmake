# The symbol manager benchmark (bench/run_symbol_bench.sh runs it on a large real ELF).
add_executable(symbol-bench ${PROJECT_SOURCE_DIR}/bench/symbol_bench.cpp)
target_link_libraries(symbol-bench PRIVATE corvalent_symbols)
