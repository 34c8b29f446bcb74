# wendax_proto_library(NAME PROTOS a.proto ... [DEPS lib ...] [GRPC]
#                      [COMPONENT component])
#
# Generates C++ (and, with GRPC, gRPC stubs) from schema files at build time
# and builds them into the library NAME. PROTOS are paths relative to the
# current source folder, which is also the schema import root of these
# files; every folder that holds schema files is on the import path. A
# library without gRPC stubs belongs to the schemas component unless told
# otherwise; one with them names its component.
set(WENDAX_PROTO_GEN_DIR "${PROJECT_BINARY_DIR}/gen")
set(WENDAX_PROTO_IMPORT_DIRS
  "${PROJECT_SOURCE_DIR}/protos"
  "${PROJECT_SOURCE_DIR}/platform/protos")

function(wendax_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "COMPONENT" "PROTOS;DEPS" ${ARGN})
  if(NOT ARG_COMPONENT)
    if(ARG_GRPC)
      message(FATAL_ERROR "${name}: a library with gRPC stubs names its COMPONENT")
    endif()
    set(ARG_COMPONENT schemas)
  endif()
  set(srcs)
  set(hdrs)
  set(import_flags)
  foreach(dir ${WENDAX_PROTO_IMPORT_DIRS} ${Protobuf_INCLUDE_DIRS})
    list(APPEND import_flags "-I${dir}")
  endforeach()
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs "${proto}" ABSOLUTE)
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(out_srcs "${WENDAX_PROTO_GEN_DIR}/${stem}.pb.cc")
    set(out_hdrs "${WENDAX_PROTO_GEN_DIR}/${stem}.pb.h")
    set(plugin_args)
    set(plugin_deps)
    if(ARG_GRPC)
      list(APPEND out_srcs "${WENDAX_PROTO_GEN_DIR}/${stem}.grpc.pb.cc")
      list(APPEND out_hdrs "${WENDAX_PROTO_GEN_DIR}/${stem}.grpc.pb.h")
      set(plugin_args
        "--plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
        "--grpc_out=${WENDAX_PROTO_GEN_DIR}")
      set(plugin_deps gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(
      OUTPUT ${out_srcs} ${out_hdrs}
      COMMAND ${CMAKE_COMMAND} -E make_directory "${WENDAX_PROTO_GEN_DIR}"
      COMMAND protobuf::protoc ${import_flags}
        "--cpp_out=${WENDAX_PROTO_GEN_DIR}" ${plugin_args} "${abs}"
      DEPENDS "${abs}" protobuf::protoc ${plugin_deps}
      COMMENT "Generating C++ code from ${proto}"
      VERBATIM)
    list(APPEND srcs ${out_srcs})
    list(APPEND hdrs ${out_hdrs})
    get_filename_component(rel_dir "${stem}" DIRECTORY)
    install(FILES ${out_hdrs} "${abs}"
      DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${rel_dir}")
  endforeach()
  add_library(${name} ${srcs} ${hdrs})
  add_library(wendax::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${WENDAX_PROTO_GEN_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} protobuf::libprotobuf)
  if(ARG_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
  wendax_install_library(${name} ${ARG_COMPONENT})
endfunction()
