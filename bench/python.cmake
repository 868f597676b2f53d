# The Python batch API per sample on BROAD trial 07, in an interpreter this
# program embeds, beside keelmark-replay's session loop and the C++
# session on the same samples.
if(TARGET keelmark_python AND TARGET km_tools_replay)
  # pybind11's imported targets are seen only in the folder that found it.
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG REQUIRED)
  add_executable(python_bench ${CMAKE_CURRENT_LIST_DIR}/python_bench.cc)
  target_link_libraries(python_bench PRIVATE km_tools_replay pybind11::embed
                        benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(python_bench PRIVATE
    KEELMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KEELMARK_PYTHON_MODULE_DIR="$<TARGET_FILE_DIR:keelmark_python>")
  add_dependencies(python_bench keelmark_python)
endif()
