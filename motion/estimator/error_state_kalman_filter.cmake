km_library(km_eskf
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/error_state_kalman_filter.cc
  DEPS km_numerics km_measurements km_common)
