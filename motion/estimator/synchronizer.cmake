km_library(km_synchronizer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/measurement_synchronizer.cc
  DEPS km_common km_proto)
