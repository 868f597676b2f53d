# `cmake --install`: the shared library with the public C++ interface, its
# headers, the message schemas and the text-format presets, a CMake package
# (find_package(keelmark CONFIG) gives keelmark::keelmark), keelmark.pc, and
# the tools with the stand-in platform library keelmark-device plays
# recordings through. Projects that add this one with add_subdirectory use
# keelmark::keelmark as well.
#
# Components, one Debian package each (cmake/KeelmarkPackage.cmake):
# runtime (the library), development (headers, CMake package, pkg-config
# file, schemas, presets), tools, java (the jar, in java/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(TARGET keelmark)
  target_sources(keelmark PRIVATE ${PROJECT_SOURCE_DIR}/motion/api/keelmark.cc)
  target_link_libraries(keelmark PRIVATE km_presets km_sensor_log_line km_proto)
  target_compile_definitions(keelmark PRIVATE KEELMARK_VERSION="${PROJECT_VERSION}")
  target_include_directories(keelmark PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(keelmark INTERFACE cxx_std_17)
  # The host's Android log library lives outside the default search path.
  set_target_properties(keelmark PROPERTIES INSTALL_RPATH "${KM_PLATFORM_RUNPATH}")
  add_library(keelmark::keelmark ALIAS keelmark)

  install(TARGETS keelmark EXPORT keelmarkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
      NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # A Java virtual machine looks for "keelmark" as lib<arch>/jni/libkeelmark.so
  # (java.library.path); the unversioned name belongs to the runtime there.
  if(NOT ANDROID)
    set(km_jni_link ${PROJECT_BINARY_DIR}/jni-link/libkeelmark.so)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/jni-link)
    file(CREATE_LINK ../libkeelmark.so.${PROJECT_VERSION_MAJOR} ${km_jni_link} SYMBOLIC)
    install(FILES ${km_jni_link} DESTINATION ${CMAKE_INSTALL_LIBDIR}/jni COMPONENT runtime)
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/keelmark
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  file(GLOB km_install_schemas ${PROJECT_SOURCE_DIR}/motion/proto/*.proto
                               ${PROJECT_SOURCE_DIR}/motion/proto/*.options)
  install(FILES ${km_install_schemas} DESTINATION ${CMAKE_INSTALL_DATADIR}/keelmark/proto
    COMPONENT development)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/presets/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/keelmark/presets COMPONENT development
    FILES_MATCHING PATTERN "*.txtpb")

  set(km_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/keelmark)
  install(EXPORT keelmarkTargets NAMESPACE keelmark:: DESTINATION ${km_cmake_dir}
    COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/keelmarkConfig.cmake.in
    ${PROJECT_BINARY_DIR}/keelmarkConfig.cmake INSTALL_DESTINATION ${km_cmake_dir}
    PATH_VARS CMAKE_INSTALL_DATADIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/keelmarkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/keelmarkConfig.cmake
                ${PROJECT_BINARY_DIR}/keelmarkConfigVersion.cmake
    DESTINATION ${km_cmake_dir} COMPONENT development)

  # The prefix relative to the .pc file, so that the installed tree can move.
  file(RELATIVE_PATH KM_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/keelmark.pc.in ${PROJECT_BINARY_DIR}/keelmark.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/keelmark.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endif()

# The tools, linked statically with the estimator; keelmark-device finds the
# stand-in of the platform's libandroid.so in lib/keelmark/ by its run path.
set(km_installed_tools)
foreach(tool keelmark-replay keelmark-simulate keelmark-device keelmark-config)
  if(TARGET ${tool})
    list(APPEND km_installed_tools ${tool})
  endif()
endforeach()
if(km_installed_tools)
  set_target_properties(${km_installed_tools} PROPERTIES INSTALL_RPATH "${KM_PLATFORM_RUNPATH}")
  install(TARGETS ${km_installed_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET keelmark-device AND TARGET km_android_standin)
  file(RELATIVE_PATH km_bin_to_standin /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR}/keelmark)
  set_target_properties(keelmark-device PROPERTIES
    INSTALL_RPATH "${KM_PLATFORM_RUNPATH};$ORIGIN/${km_bin_to_standin}")
  set_target_properties(km_android_standin PROPERTIES INSTALL_RPATH "${KM_PLATFORM_RUNPATH}")
  install(TARGETS km_android_standin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/keelmark
    COMPONENT tools)
endif()
