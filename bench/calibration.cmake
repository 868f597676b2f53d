add_executable(calibration_bench ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc
  ${CMAKE_CURRENT_LIST_DIR}/calibration_bench.cc)
target_link_libraries(calibration_bench PRIVATE km_online_calibration km_estimator km_presets
                      km_tools_common benchmark::benchmark benchmark::benchmark_main)
