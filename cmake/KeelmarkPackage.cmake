# Debian packages of the install components (scripts/package runs CPack):
#   libkeelmark<major>  the shared library (and the JNI name of it)
#   libkeelmark-dev     header, CMake package, pkg-config file, schemas, presets
#   keelmark-tools      keelmark-replay, -simulate, -device, -config
#   libkeelmark-java    keelmark.jar and its Javadoc
#   python3-keelmark    the Python package (when the module is built)
# Versions and the library package's name come from the project version;
# dpkg-shlibdeps adds the libraries the binaries need (the Android log
# library among them), and the runtime package carries a shlibs file.
set(km_runtime_package libkeelmark${PROJECT_VERSION_MAJOR})
set(km_exact "(= ${PROJECT_VERSION})")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keelmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Keelmark developers <keelmark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "orientation estimation from accelerometer, gyroscope and magnetometer samples")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(KEELMARK_JAVA)
  list(APPEND CPACK_COMPONENTS_ALL java)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# Shipped binaries without their debug information (a RelWithDebInfo tree
# packages as a Release one).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${km_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Keelmark orientation-estimation library\nThe shared library libkeelmark: the C++ interface of keelmark/keelmark.h and\nthe native side of the Java API.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkeelmark-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${km_runtime_package} ${km_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "protobuf-compiler, nanopb")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Keelmark orientation-estimation library: development files\nThe header keelmark/keelmark.h, the CMake package (find_package(keelmark)),\nkeelmark.pc, the configuration and metadata schemas and the text presets.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME keelmark-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
# Text configurations are encoded with protoc from the schemas of the
# development package; plots are drawn by gnuplot.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libkeelmark-dev ${km_exact}, protobuf-compiler, gnuplot-nox")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Keelmark orientation-estimation tools\nkeelmark-replay (a recording through a session), keelmark-simulate (scripted\nmotions), keelmark-device (the device path on a host stand-in of the sensor\nservice) and keelmark-config (preset configuration bytes).")

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libkeelmark-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_JAVA_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "libprotobuf-java, ${km_runtime_package} (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_JAVA_DESCRIPTION
    "Keelmark orientation-estimation library: Java API\nkeelmark.jar (package com.quorvane.location.tenebrel.keelmark) with the\nprotobuf-java message classes, and its Javadoc.")

if(TARGET keelmark_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(km_py ${KEELMARK_PYTHON_MAJOR}.${KEELMARK_PYTHON_MINOR})
  math(EXPR km_py_next "${KEELMARK_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-keelmark)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension module is built for this minor version of Python.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${km_runtime_package} ${km_exact}, python3 (>= ${km_py}), python3 (<< ${KEELMARK_PYTHON_MAJOR}.${km_py_next}), python3-numpy")
  # dpkg-shlibdeps finds the module's libkeelmark in this tree.
  get_target_property(km_library_dir keelmark LIBRARY_OUTPUT_DIRECTORY)
  if(NOT km_library_dir)
    set(km_library_dir ${PROJECT_BINARY_DIR}/jni)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${km_library_dir})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-protobuf")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-matplotlib")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "Keelmark orientation-estimation library: Python package\nThe module keelmark: numpy batch estimation, streaming sessions, BROAD helpers\nand fleet evaluation on Dask.")
endif()

include(CPack)
