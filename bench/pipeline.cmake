add_executable(pipeline_bench
  ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc
  ${CMAKE_CURRENT_LIST_DIR}/measurement_synchronizer_bench.cc
  ${CMAKE_CURRENT_LIST_DIR}/signal_conditioning_bench.cc)
target_link_libraries(pipeline_bench PRIVATE km_synchronizer km_conditioning benchmark::benchmark
                      benchmark::benchmark_main)
