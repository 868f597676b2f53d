# The JNI round trip per pushed sample: a Java loop in an embedded JVM
# beside the same samples pushed natively into the Android session.
if(KEELMARK_JAVA AND TARGET km_tools_common)
  find_library(KM_JVM_LIBRARY jvm HINTS ${km_java_home}/lib/server NO_DEFAULT_PATH)
  if(KM_JVM_LIBRARY)
    set(km_bench_jar ${CMAKE_CURRENT_BINARY_DIR}/keelmark-bench.jar)
    km_java_jar(keelmark_bench_jar
      JAR ${km_bench_jar}
      CLASSPATH ${KEELMARK_JAR} ${KM_PROTOBUF_JAR}
      SOURCE_DIRS ${CMAKE_CURRENT_LIST_DIR}/java
      DEPENDS ${KEELMARK_JAR})
    add_dependencies(keelmark_bench_jar keelmark_jar)

    add_executable(jni_bench ${CMAKE_CURRENT_LIST_DIR}/jni_bench.cc)
    target_link_libraries(jni_bench PRIVATE km_android_session km_presets km_tools_common
                          km_jni_headers ${KM_JVM_LIBRARY} benchmark::benchmark)
    get_filename_component(km_jvm_dir ${KM_JVM_LIBRARY} DIRECTORY)
    set_target_properties(jni_bench PROPERTIES BUILD_RPATH ${km_jvm_dir})
    target_compile_definitions(jni_bench PRIVATE
      KEELMARK_JNI_LIBRARY="$<TARGET_FILE:keelmark>"
      KEELMARK_BENCH_CLASSPATH="${km_bench_jar}:${KEELMARK_JAR}:${KM_PROTOBUF_JAR}")
    add_dependencies(jni_bench keelmark keelmark_bench_jar)
  endif()
endif()
