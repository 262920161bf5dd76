# Raw sensor datagrams to frame points (decoder and pipeline); included from
# bench/CMakeLists.txt. The peer decoder it is set beside runs from
# bench_peer_decoder.py.
find_package(benchmark REQUIRED)
add_executable(bench_raw_to_points ${CMAKE_CURRENT_LIST_DIR}/bench_raw_to_points.cpp)
target_link_libraries(bench_raw_to_points PRIVATE tamsio_sim benchmark::benchmark)
