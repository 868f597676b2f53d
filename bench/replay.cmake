if(TARGET km_tools_replay)
  add_executable(replay_bench ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc
    ${CMAKE_CURRENT_LIST_DIR}/replay_bench.cc ${CMAKE_CURRENT_LIST_DIR}/madgwick_yardstick.cc)
  target_link_libraries(replay_bench PRIVATE km_tools_replay benchmark::benchmark
                        benchmark::benchmark_main)
  target_compile_definitions(replay_bench PRIVATE KEELMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
