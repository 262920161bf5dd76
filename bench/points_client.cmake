# Point-stream client benchmark (decode, noise filter, assembly); included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(bench_points_client ${CMAKE_CURRENT_LIST_DIR}/bench_points_client.cpp)
target_link_libraries(bench_points_client PRIVATE tamsio_sim benchmark::benchmark)
