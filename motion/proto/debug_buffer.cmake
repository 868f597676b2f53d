# The ring of encoded messages behind the debug log, and trace-metadata
# decoding.
km_library(km_debug_buffer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/nanopb_circular_byte_buffer.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/trace_metadata.cc
  DEPS km_proto km_common)
