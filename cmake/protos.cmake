# Code generation for the platform API schemas.
#
# Every schema is imported by its path below one of the import roots
# (qor-sdk for "sys/...", "common/...", "localdevice/..."; qor-baseos-protos
# for "baseos/..."). Generated files land in ${QX_PROTO_GEN_DIR} under the
# same relative path.

set(QX_PROTO_ROOTS
  ${PROJECT_SOURCE_DIR}/qor-sdk
  ${PROJECT_SOURCE_DIR}/qor-baseos-protos)
set(QX_PROTO_GEN_DIR ${PROJECT_BINARY_DIR}/gen/protos)
file(MAKE_DIRECTORY ${QX_PROTO_GEN_DIR})

get_target_property(QX_GRPC_CPP_PLUGIN gRPC::grpc_cpp_plugin LOCATION)
set(QX_PROTOC $<TARGET_FILE:protobuf::protoc>)

# Every .proto registered by qx_proto_library, for the descriptor set.
set_property(GLOBAL PROPERTY QX_ALL_PROTOS "")

# qx_proto_library(<target> ROOT <import root> PROTOS <relative paths...> [DEPS <targets...>])
# Makes an OBJECT library of the generated message and service code, so that
# no file's descriptor registration can be dropped by the linker.
function(qx_proto_library target)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(proto_flags)
  foreach(root ${QX_PROTO_ROOTS})
    list(APPEND proto_flags -I${root})
  endforeach()
  foreach(rel ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(out_pb_cc ${QX_PROTO_GEN_DIR}/${base}.pb.cc)
    set(out_pb_h ${QX_PROTO_GEN_DIR}/${base}.pb.h)
    set(out_grpc_cc ${QX_PROTO_GEN_DIR}/${base}.grpc.pb.cc)
    set(out_grpc_h ${QX_PROTO_GEN_DIR}/${base}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${out_pb_cc} ${out_pb_h} ${out_grpc_cc} ${out_grpc_h}
      COMMAND ${QX_PROTOC} ${proto_flags} -I/usr/include
              --cpp_out=${QX_PROTO_GEN_DIR}
              --grpc_out=${QX_PROTO_GEN_DIR}
              --plugin=protoc-gen-grpc=${QX_GRPC_CPP_PLUGIN}
              ${ARG_ROOT}/${rel}
      DEPENDS ${ARG_ROOT}/${rel} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${out_pb_cc} ${out_grpc_cc})
    set_property(GLOBAL APPEND PROPERTY QX_ALL_PROTOS ${ARG_ROOT}/${rel})
  endforeach()
  if(NOT srcs)
    # A folder whose schemas are not written yet still configures.
    add_library(${target} INTERFACE)
    return()
  endif()
  add_library(${target} OBJECT ${srcs})
  target_include_directories(${target} PUBLIC ${QX_PROTO_GEN_DIR})
  target_link_libraries(${target} PUBLIC gRPC::grpc++ protobuf::libprotobuf ${ARG_DEPS})
  target_compile_options(${target} PRIVATE -w)
endfunction()

# qx_proto_descriptor_set(<output file>): one FileDescriptorSet of every
# registered schema with its imports (call after all qx_proto_library calls).
function(qx_proto_descriptor_set out)
  get_property(all GLOBAL PROPERTY QX_ALL_PROTOS)
  set(proto_flags)
  foreach(root ${QX_PROTO_ROOTS})
    list(APPEND proto_flags -I${root})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${QX_PROTOC} ${proto_flags} -I/usr/include --include_imports
            --descriptor_set_out=${out} ${all}
    DEPENDS ${all} protobuf::protoc
    COMMENT "descriptor set of all schemas"
    VERBATIM)
  add_custom_target(schema_descriptor_set ALL DEPENDS ${out})
endfunction()
