# The platform sensor provider. On a device it links the NDK's android
# library; on a host it finds "libandroid.so" at run time only.
find_package(Threads REQUIRED)
km_library(km_ndk_provider
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ndk_api_wrapper.cc
    ${CMAKE_CURRENT_LIST_DIR}/ndk_sensor_data_provider.cc
  DEPS km_ndk_types km_common Threads::Threads ${CMAKE_DL_LIBS})
if(ANDROID)
  target_link_libraries(km_ndk_provider PUBLIC ${KM_ANDROID_LIB})
endif()
