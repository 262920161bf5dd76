# The sensor client end to end over loopback multicast, fed by the simulator
# (bench_client.cpp). Included from bench/CMakeLists.txt.
add_executable(bench_client ${CMAKE_CURRENT_LIST_DIR}/bench_client.cpp)
target_link_libraries(bench_client PRIVATE tamsio_sim)

# One process of the client load benchmark (bench_client_load.py).
add_executable(bench_client_proc ${CMAKE_CURRENT_LIST_DIR}/bench_client_proc.cpp)
target_link_libraries(bench_client_proc PRIVATE tamsio_sim)
