km_library(km_ndk_types
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndk_sensor_type_helper.cc
  DEPS km_common)
