add_executable(estimator_bench ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc
  ${CMAKE_CURRENT_LIST_DIR}/estimator_bench.cc ${CMAKE_CURRENT_LIST_DIR}/madgwick_yardstick.cc)
target_link_libraries(estimator_bench PRIVATE km_estimator benchmark::benchmark
                      benchmark::benchmark_main)
