/*
 * Tests the stub and the error conversion: that the protobuf schemas are registered, that a
 * request and an error status cross a real channel unaltered, and that ErrorFromStatus words and
 * classifies codes as expected. The two channel tests each start their own LoopbackCore, make a
 * client over an insecure channel to it and then look at the returned status or at what the core
 * recorded. The ErrorFromStatus test needs no connection.
 */
#include "publisher/core_service_client.hpp"

#include <google/protobuf/descriptor.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testkit/loopback_core.hpp"

namespace publisher {
namespace {

using testkit::LoopbackCore;

TEST(CoreProtocol, BothSchemaFilesAreRegistered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Files are looked up by the path they were compiled under, not by a path on disk; a file whose
  // registration was not linked in gives null, which ASSERT catches before fd is used.
  for (const char* file : {"core/v1/core.proto", "core/v1/health.proto"}) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    EXPECT_EQ(fd->package(), "core.v1");
  }
  EXPECT_NE(pool->FindMessageTypeByName("core.v1.HealthCheckResponse"), nullptr);
  EXPECT_NE(pool->FindServiceByName("core.v1.CoreService"), nullptr);
}

TEST(NewCoreServiceClient, PublishTelemetryReachesTheCoreUnchanged) {
  auto core = LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  auto client = NewCoreServiceClient(
      grpc::CreateChannel(core->GRPCAddr(), grpc::InsecureChannelCredentials()));

  core::v1::PublishTelemetryRequest req;
  req.mutable_endpoint()->set_driver_id("light_dimmer");
  req.set_metric("brightness");
  req.set_value_num(40);
  (*req.mutable_tags())["source"] = "USER";
  grpc::ClientContext call;
  // Bounds the call, so that a core that never answers fails the test after 5 s instead of hanging
  // it.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  core::v1::Empty reply;
  ASSERT_TRUE(client->PublishTelemetry(&call, req, &reply).ok());

  ASSERT_EQ(core->State().telemetry.size(), 1u);
  // Copied out, so the checks below do not depend on how long the object from State() lives.
  const core::v1::PublishTelemetryRequest got = core->State().telemetry[0].request;
  EXPECT_EQ(got.endpoint().driver_id(), "light_dimmer");
  EXPECT_EQ(got.metric(), "brightness");
  EXPECT_EQ(got.value_num(), 40);
  EXPECT_EQ(got.tags().at("source"), "USER");
}

TEST(NewCoreServiceClient, AnErrorStatusOfTheCoreComesBackAsTheCallsStatus) {
  auto core = LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  // The message must come back word for word as well as the code, since ErrorFromStatus builds its
  // text from both.
  core->SetTelemetryReply(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not you"));
  auto client = NewCoreServiceClient(
      grpc::CreateChannel(core->GRPCAddr(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  core::v1::Empty reply;
  const grpc::Status status =
      client->PublishTelemetry(&call, core::v1::PublishTelemetryRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "not you");
}

TEST(ErrorFromStatus, NamesTheCodeAndKeepsTheDescription) {
  struct Case {
    grpc::StatusCode code;
    std::string desc;
    std::string want;
    driversdk::ErrorCode wantCode;
  };
  // Codes without a counterpart in the SDK expect Unknown, an empty description still leaves the
  // blank after the equals sign, and 20, which the enum does not name, must show as a number.
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses",
       "rpc error: code = Unavailable desc = failed to connect to all addresses",
       driversdk::ErrorCode::Unknown},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded",
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
       driversdk::ErrorCode::DeadlineExceeded},
      {grpc::StatusCode::CANCELLED, "context canceled",
       "rpc error: code = Canceled desc = context canceled", driversdk::ErrorCode::Canceled},
      {grpc::StatusCode::INVALID_ARGUMENT, "",
       "rpc error: code = InvalidArgument desc = ", driversdk::ErrorCode::Unknown},
      {grpc::StatusCode::UNAUTHENTICATED, "who?", "rpc error: code = Unauthenticated desc = who?",
       driversdk::ErrorCode::Unknown},
      {static_cast<grpc::StatusCode>(20), "odd", "rpc error: code = Code(20) desc = odd",
       driversdk::ErrorCode::Unknown},
  };
  for (const Case& c : cases) {
    const driversdk::Error err = ErrorFromStatus(grpc::Status(c.code, c.desc));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.code(), c.wantCode) << c.want;
  }
}

}  // namespace
}  // namespace publisher
