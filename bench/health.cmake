add_executable(health_bench ${CMAKE_CURRENT_SOURCE_DIR}/health_bench.cc)
target_link_libraries(health_bench PRIVATE km_health benchmark::benchmark benchmark::benchmark_main)
