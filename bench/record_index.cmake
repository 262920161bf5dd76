# Building the record index of a 1 GB recording against walking its record
# headers with plain reads (bench_record_index.cpp). Included from
# bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(bench_record_index ${CMAKE_CURRENT_LIST_DIR}/bench_record_index.cpp)
target_link_libraries(bench_record_index PRIVATE tamsio_core benchmark::benchmark)
