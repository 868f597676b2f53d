add_executable(pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/measurement_synchronizer_bench.cc)
target_link_libraries(pipeline_bench PRIVATE km_synchronizer benchmark::benchmark
                      benchmark::benchmark_main)
