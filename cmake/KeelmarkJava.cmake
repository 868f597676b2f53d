# JNI headers for libkeelmark, and the tools for the Java side (compiler,
# jar, Javadoc, a JVM to run the tests in) together with the Debian jars it
# builds against. The NDK toolchain supplies jni.h itself; on a Linux host it
# comes from the JDK.
if(NOT ANDROID)
  find_package(Java 11 REQUIRED COMPONENTS Runtime Development)
  # The JDK home is two levels above the real path of javac.
  get_filename_component(km_javac_real ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(km_java_home ${km_javac_real} DIRECTORY)
  get_filename_component(km_java_home ${km_java_home} DIRECTORY)
  find_path(KM_JNI_INCLUDE jni.h HINTS ${km_java_home}/include REQUIRED NO_DEFAULT_PATH)
  find_path(KM_JNI_MD_INCLUDE jni_md.h HINTS ${km_java_home}/include/linux REQUIRED
            NO_DEFAULT_PATH)
  add_library(km_jni_headers INTERFACE)
  target_include_directories(km_jni_headers SYSTEM INTERFACE ${KM_JNI_INCLUDE} ${KM_JNI_MD_INCLUDE})

  find_program(KM_JAVADOC javadoc HINTS ${km_java_home}/bin REQUIRED)
  set(km_java_jars /usr/share/java)
  find_file(KM_PROTOBUF_JAR protobuf.jar PATHS ${km_java_jars} REQUIRED NO_DEFAULT_PATH)
  find_file(KM_JUNIT_JAR junit4.jar PATHS ${km_java_jars} NO_DEFAULT_PATH)
  find_file(KM_HAMCREST_JAR hamcrest-core.jar PATHS ${km_java_jars} NO_DEFAULT_PATH)
  set(KEELMARK_JAVA ON)
else()
  add_library(km_jni_headers INTERFACE)
  set(KEELMARK_JAVA OFF)
endif()

# km_java_jar(NAME JAR CLASSPATH cp... SOURCE_DIRS dirs... [DEPENDS ...]
#             [PRE_COMMANDS ...] [GENERATED_DIR dir] [RESOURCE_DIR dir])
# Compiles every .java file under SOURCE_DIRS (and, when given, under
# GENERATED_DIR once PRE_COMMANDS have filled it) into JAR, with the files
# under RESOURCE_DIR (filled by PRE_COMMANDS) beside the classes.
# Deprecation warnings are off: protoc's Java output raises them.
function(km_java_jar name)
  cmake_parse_arguments(ARG "" "JAR;GENERATED_DIR;RESOURCE_DIR"
                        "CLASSPATH;SOURCE_DIRS;DEPENDS;PRE_COMMANDS"
                        ${ARGN})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  set(sources)
  foreach(dir ${ARG_SOURCE_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.java)
    list(APPEND sources ${found})
  endforeach()
  list(JOIN ARG_CLASSPATH ":" classpath)
  set(resources)
  if(ARG_RESOURCE_DIR)
    set(resources -C ${ARG_RESOURCE_DIR} .)
  endif()
  set(scan_dirs ${ARG_SOURCE_DIRS})
  if(ARG_GENERATED_DIR)
    list(APPEND scan_dirs ${ARG_GENERATED_DIR})
  endif()
  add_custom_command(
    OUTPUT ${ARG_JAR}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}/classes
    ${ARG_PRE_COMMANDS}
    COMMAND ${CMAKE_COMMAND} -DOUT=${work}/sources.txt "-DDIRS=${scan_dirs}"
            -P ${PROJECT_SOURCE_DIR}/cmake/KeelmarkJavaSources.cmake
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 11 -encoding UTF-8 -Xlint:all,-deprecation -Werror
            -cp "${classpath}" -d ${work}/classes @${work}/sources.txt
    COMMAND ${Java_JAR_EXECUTABLE} cf ${ARG_JAR} -C ${work}/classes . ${resources}
    DEPENDS ${sources} ${ARG_DEPENDS}
    COMMENT "java: ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ARG_JAR})
endfunction()
