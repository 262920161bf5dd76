# The simulator's benchmark: how fast nimbar-sim generates and sends the
# sensor's stream, as a multiple of the sensor's rate. Included from
# bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(bench_sim ${CMAKE_CURRENT_LIST_DIR}/bench_sim.cpp)
target_link_libraries(bench_sim PRIVATE tamsio_sim benchmark::benchmark benchmark::benchmark_main Threads::Threads)
