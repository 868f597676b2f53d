add_executable(numerics_bench
  ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc
  ${CMAKE_CURRENT_LIST_DIR}/numerics_bench.cc)
target_link_libraries(numerics_bench PRIVATE km_eskf km_integrator benchmark::benchmark
                      benchmark::benchmark_main)
