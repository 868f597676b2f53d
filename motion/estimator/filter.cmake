km_library(km_estimator
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gravity_low_pass.cc
    ${CMAKE_CURRENT_LIST_DIR}/initial_attitude_estimation.cc
    ${CMAKE_CURRENT_LIST_DIR}/inertial_navigation_filter.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/accelerometer_control.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/filter_initialization.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/filter_settings.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/initialization.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/magnetometer_control.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/magnetometer_updates.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/measurement_updates.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/propagation.cc
    ${CMAKE_CURRENT_LIST_DIR}/filter/update_queue.cc
    ${CMAKE_CURRENT_LIST_DIR}/motion_adaptation.cc
    ${CMAKE_CURRENT_LIST_DIR}/online_estimator.cc
  DEPS km_default_config km_synchronizer km_calibration km_calibration_change km_conditioning km_eskf km_dynamics
       km_integrator km_filter_metrics km_measurements km_numerics km_health km_debug_buffer
       km_common km_proto)
