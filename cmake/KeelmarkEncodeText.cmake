# cmake -DPROTOC=protoc -DPROTO_DIR=dir -DPROTO=file.proto -DMESSAGE=pkg.Name
#       -DIN=text.txtpb -DOUT=bytes.bin -P KeelmarkEncodeText.cmake
# Encodes a text-format message into its bytes with protoc --encode.
execute_process(
  COMMAND ${PROTOC} --encode=${MESSAGE} -I${PROTO_DIR} ${PROTO_DIR}/${PROTO}
  INPUT_FILE ${IN}
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "protoc --encode=${MESSAGE} failed on ${IN}")
endif()
