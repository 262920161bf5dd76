# Recording and playback of the test frame against plain buffered file writes
# and reads of the same bytes (bench_recording.cpp). Included from
# bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(bench_recording ${CMAKE_CURRENT_LIST_DIR}/bench_recording.cpp)
target_link_libraries(bench_recording PRIVATE tamsio_core benchmark::benchmark)
