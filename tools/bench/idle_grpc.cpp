/*
 * A gRPC channel starts out idle, so waiting for the connection is what makes it connect, with no
 * call made.
 */
#include "idle_grpc.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>

namespace bench {

std::shared_ptr<grpc::Channel> ConnectIdleGrpc(const std::string& target) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "no connection to %s\n", target.c_str());
    return nullptr;
  }
  std::puts("connected");
  // Piped output is block-buffered, so the line would otherwise stay here.
  std::fflush(stdout);
  return channel;
}

}  // namespace bench
