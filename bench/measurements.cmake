add_executable(measurements_bench ${CMAKE_CURRENT_SOURCE_DIR}/measurements_bench.cc)
target_link_libraries(measurements_bench PRIVATE km_measurements km_default_config
  benchmark::benchmark benchmark::benchmark_main)
# The counting operator new pairs with free(), which GCC cannot see through.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(measurements_bench PRIVATE -Wno-mismatched-new-delete)
endif()
