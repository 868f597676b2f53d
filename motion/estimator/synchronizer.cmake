km_library(km_synchronizer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/measurement_synchronizer.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_clocks.cc
  DEPS km_common km_proto)
