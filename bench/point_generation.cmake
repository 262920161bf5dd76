# Point generation benchmark; included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(bench_point_generation ${CMAKE_CURRENT_LIST_DIR}/bench_point_generation.cpp)
target_link_libraries(bench_point_generation PRIVATE tamsio_core benchmark::benchmark)
