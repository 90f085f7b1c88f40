// A connected idle gRPC client: the part of every floor that stands for the
// driver's telemetry channel.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

namespace bench {

// A channel to `target` ("host:port", plaintext HTTP/2) once it is connected,
// after printing "connected"; nullptr (and a line on standard error) when it
// is not within 5 s. Keeping the channel keeps the connection.
std::shared_ptr<grpc::Channel> ConnectIdleGrpc(const std::string& target);

}  // namespace bench
