# Platform libraries. On a device build (Android NDK toolchain) the NDK's
# log and android libraries are linked directly. On a Linux host the Debian
# build of the Android log library is used, together with the NDK sensor and
# looper headers; the host/ folder supplies what the host has no library for.
add_library(km_platform_log INTERFACE)
if(ANDROID)
  find_library(KM_ANDROID_LOG log REQUIRED)
  find_library(KM_ANDROID_LIB android REQUIRED)
  target_link_libraries(km_platform_log INTERFACE ${KM_ANDROID_LOG})
  set(KEELMARK_HOST_STANDINS OFF)
else()
  find_path(KM_LIBLOG_INCLUDE android/log.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
  find_library(KM_LIBLOG NAMES log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
               NO_DEFAULT_PATH REQUIRED)
  target_include_directories(km_platform_log SYSTEM INTERFACE ${KM_LIBLOG_INCLUDE})
  target_link_libraries(km_platform_log INTERFACE ${KM_LIBLOG})
  # Installed programs and libraries find it by their run path.
  get_filename_component(KM_PLATFORM_RUNPATH ${KM_LIBLOG} DIRECTORY)
  set(KEELMARK_HOST_STANDINS ON)
endif()
