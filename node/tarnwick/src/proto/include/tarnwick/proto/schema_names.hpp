#pragma once
// How the node's schema names things, where protoc's C++ output forced a different spelling in schema/*.proto.
//
// Three names of the schema cannot be compiled by protoc's C++ generator as they are:
// - the package "error" becomes the C++ namespace ::error, which clashes with glibc's error() from <error.h>:
//   the package is spelled rpc_error in error.proto and schema_package() gives "error" back;
// - a field named "descriptor" (RpcRequest, RpcPacket) would hide the static descriptor() of its message: the
//   field is spelled rpc_descriptor and carries json_name "descriptor", which field_schema_name() returns;
// - the enum value "Connected" exists in two enums of api.instance, and protoc gives all enum values of a package
//   one C++ scope: ConnectorStatus spells it ConnectorConnected, and enum_value_schema_name() gives "Connected".
// Field numbers and every encoding are unchanged; the JSON form, the debug text and the type URLs use these
// functions, so they show the schema's names.

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace tarnwick::proto {

// The nine files of the schema (error, common, peer_rpc, acl, api_instance, api_manage, web, api_config,
// api_logger), which also keeps all their generated code linked into the program.
std::vector<const google::protobuf::FileDescriptor*> schema_files();

// The default prefix of the google.protobuf.Any convention.
inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// The package of a file as the schema names it ("error" for the file spelled rpc_error).
std::string schema_package(const google::protobuf::FileDescriptor* file);

// Package, a dot and the message path ("error.Error", "api.instance.InstanceIdentifier.InstanceSelector").
std::string schema_full_name(const google::protobuf::Descriptor* message);

// kTypeUrlPrefix followed by schema_full_name ("type.googleapis.com/common.RpcPacket").
std::string type_url(const google::protobuf::Descriptor* message);

// The field's name in the schema: its explicit json_name where the .proto sets one apart from protoc's default
// camel-case form, else its name.
std::string field_schema_name(const google::protobuf::FieldDescriptor* field);

// The enum value's name in the schema.
std::string_view enum_value_schema_name(const google::protobuf::EnumValueDescriptor* value);

// The name by which texts refer to a message: its own name (not the path of enclosing messages) in upper camel
// case, so UUID is "Uuid" and RouteConnPeerList.PeerConnInfo is "PeerConnInfo".
std::string record_name(const google::protobuf::Descriptor* message);

// Word-based case conversions. Words break at non-alphanumeric characters, before an upper-case letter that
// follows a lower-case letter or digit, and before the last capital of a run of capitals that a lower-case letter
// follows ("UUID" is one word, "Ipv4Addr" two, "HTTPServer" two).
std::string upper_camel_case(std::string_view text);  // "conn_bitmap" -> "ConnBitmap", "UUID" -> "Uuid"
std::string snake_case(std::string_view text);        // "ListPublicIpv6Info" -> "list_public_ipv6_info"

}  // namespace tarnwick::proto
