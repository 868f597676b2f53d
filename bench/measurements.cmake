add_executable(measurements_bench
  ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc
  ${CMAKE_CURRENT_LIST_DIR}/measurements_bench.cc)
target_link_libraries(measurements_bench PRIVATE km_measurements km_default_config
  benchmark::benchmark benchmark::benchmark_main)
