km_library(km_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calibration_utils.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_impl.cc
  DEPS km_estimator km_delay_buffer km_sensor_logger km_common)
