km_library(km_estimator
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gravity_low_pass.cc
    ${CMAKE_CURRENT_LIST_DIR}/initial_attitude_estimation.cc
    ${CMAKE_CURRENT_LIST_DIR}/inertial_navigation_filter.cc
    ${CMAKE_CURRENT_LIST_DIR}/motion_adaptation.cc
    ${CMAKE_CURRENT_LIST_DIR}/online_estimator.cc
  DEPS km_default_config km_synchronizer km_calibration km_calibration_change km_conditioning km_eskf km_dynamics
       km_integrator km_filter_metrics km_measurements km_numerics km_health km_debug_buffer
       km_common km_proto)
