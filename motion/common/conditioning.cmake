km_library(km_conditioning
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sample_rate_estimator.cc
    ${CMAKE_CURRENT_LIST_DIR}/sensor_saturation_handler.cc
    ${CMAKE_CURRENT_LIST_DIR}/norm_stillness_detector.cc
  DEPS km_common km_numerics km_downsampler km_proto)
