/*
 * Makes the stub that calls the core and turns a failed call's grpc::Status into the SDK's Error.
 * ErrorFromStatus translates the status code twice: CodeName gives the spelling used in the
 * message, CodeOf the value that callers can test. Nothing here keeps state that changes between
 * calls, so the functions need no particular order.
 */
#include "publisher/core_service_client.hpp"

#include <string>
#include <utility>

#include "core/v1/health.pb.h"

namespace publisher {
namespace {

// Both schema files are registered with the protobuf runtime at start-up, as
// generated code does. Nothing else refers to health.proto's messages, so
// this reference is what keeps its registration linked into the program.
[[maybe_unused]] const auto* const kHealthFile = core::v1::HealthCheckRequest::descriptor();

// The names are part of a text that is logged and that tests compare whole, so a new spelling
// changes visible messages; CANCELLED becomes Canceled, with one l.
std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // A status code is an integer underneath and may lie outside the enum's named values: 20
      // gives Code(20).
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

driversdk::ErrorCode CodeOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return driversdk::ErrorCode::DeadlineExceeded;
    case grpc::StatusCode::CANCELLED:
      return driversdk::ErrorCode::Canceled;
    // UNAVAILABLE, INVALID_ARGUMENT and the rest share Unknown; callers can tell them apart only
    // by the message.
    default:
      return driversdk::ErrorCode::Unknown;
  }
}

}  // namespace

std::unique_ptr<CoreServiceClient> NewCoreServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return core::v1::CoreService::NewStub(conn);
}

driversdk::Error ErrorFromStatus(const grpc::Status& status) {
  return driversdk::Error(
      "rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message(),
      CodeOf(status.error_code()));
}

}  // namespace publisher
