km_library(km_android_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/platform_calibration_state.cc
    ${CMAKE_CURRENT_LIST_DIR}/android_session_impl.cc
  DEPS km_session km_health km_ndk_types km_common)
