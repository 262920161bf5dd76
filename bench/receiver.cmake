# Receive throughput of the raw data receiver (bench_receiver.cpp). Included
# from bench/CMakeLists.txt.
add_executable(bench_receiver ${CMAKE_CURRENT_LIST_DIR}/bench_receiver.cpp)
target_link_libraries(bench_receiver PRIVATE tamsio_core)
