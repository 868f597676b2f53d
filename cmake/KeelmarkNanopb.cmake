# Message code is generated at build time from the .proto schemas and their
# .options files; nothing generated is kept in the source tree.
find_package(nanopb CONFIG REQUIRED)
find_program(KM_PROTOC protoc REQUIRED)
find_program(KM_NANOPB_PLUGIN protoc-gen-nanopb REQUIRED)

# km_nanopb(OUT_SOURCES PROTO_DIR proto1 proto2 ...)
# Generates <name>.pb.c/.pb.h for each proto into the matching binary folder.
function(km_nanopb out_var)
  set(generated)
  foreach(proto ${ARGN})
    get_filename_component(base ${proto} NAME_WE)
    set(src_dir ${CMAKE_CURRENT_SOURCE_DIR})
    set(out_dir ${CMAKE_CURRENT_BINARY_DIR})
    file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${src_dir})
    set(deps ${src_dir}/${proto})
    if(EXISTS ${src_dir}/${base}.options)
      list(APPEND deps ${src_dir}/${base}.options)
    endif()
    add_custom_command(
      OUTPUT ${out_dir}/${base}.pb.c ${out_dir}/${base}.pb.h
      COMMAND ${KM_PROTOC}
              --plugin=protoc-gen-nanopb=${KM_NANOPB_PLUGIN}
              "--nanopb_opt=-I${src_dir}"
              "--nanopb_opt=-Q#include \"motion/proto/%s\""
              --nanopb_out=${PROJECT_BINARY_DIR}/${rel_dir}
              -I${PROJECT_SOURCE_DIR}/${rel_dir}
              ${src_dir}/${proto}
      DEPENDS ${deps}
      COMMENT "nanopb: ${proto}"
      VERBATIM)
    list(APPEND generated ${out_dir}/${base}.pb.c)
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
