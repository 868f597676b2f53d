# `cmake --install`: the shared library with the public C++ interface, its
# headers, the message schemas and the text-format presets, a CMake package
# (find_package(keelmark CONFIG) gives keelmark::keelmark) and keelmark.pc.
# Projects that add this one with add_subdirectory use keelmark::keelmark
# as well.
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
  set_target_properties(keelmark PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
  add_library(keelmark::keelmark ALIAS keelmark)

  install(TARGETS keelmark EXPORT keelmarkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/keelmark
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  file(GLOB km_install_schemas ${PROJECT_SOURCE_DIR}/motion/proto/*.proto
                               ${PROJECT_SOURCE_DIR}/motion/proto/*.options)
  install(FILES ${km_install_schemas} DESTINATION ${CMAKE_INSTALL_DATADIR}/keelmark/proto)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/presets/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/keelmark/presets FILES_MATCHING PATTERN "*.txtpb")

  set(km_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/keelmark)
  install(EXPORT keelmarkTargets NAMESPACE keelmark:: DESTINATION ${km_cmake_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/keelmarkConfig.cmake.in
    ${PROJECT_BINARY_DIR}/keelmarkConfig.cmake INSTALL_DESTINATION ${km_cmake_dir}
    PATH_VARS CMAKE_INSTALL_DATADIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/keelmarkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/keelmarkConfig.cmake
                ${PROJECT_BINARY_DIR}/keelmarkConfigVersion.cmake
    DESTINATION ${km_cmake_dir})

  # The prefix relative to the .pc file, so that the installed tree can move.
  file(RELATIVE_PATH KM_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/keelmark.pc.in ${PROJECT_BINARY_DIR}/keelmark.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/keelmark.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
