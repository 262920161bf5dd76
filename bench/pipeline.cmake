# Whole-pipeline benchmark (bridge to assembler); included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(bench_pipeline ${CMAKE_CURRENT_LIST_DIR}/bench_pipeline.cpp)
target_link_libraries(bench_pipeline PRIVATE tamsio_core benchmark::benchmark)
