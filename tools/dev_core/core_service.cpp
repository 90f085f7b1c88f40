/*
 * Turns each gRPC request into a journal entry, after checking the fields without which the entry
 * could not be filed. Upserts and telemetry go through the device registry first, and the record
 * that it returns is what gets journaled for a device change. States, events and log lines touch
 * the journal alone. Refusals come before any change, so a request answered with INVALID_ARGUMENT
 * leaves neither a record nor an entry. The service keeps no state of its own beyond the reference
 * to the core.
 */
#include "core_service.hpp"

#include <map>
#include <string>

namespace devcore {

namespace v1 = core::v1;

namespace {

// Copies a protobuf map, whose iteration order is unspecified, into a std::map, which iterates by
// ascending key.
template <class ProtoMap>
std::map<std::string, std::string> toMap(const ProtoMap& m) {
  return {m.begin(), m.end()};
}

grpc::Status invalid(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}

// The members every entry about an endpoint starts with.
JsonObject& endpointEntry(JsonObject& e, std::int64_t seq, std::string_view kind,
                          std::int64_t received, const v1::EndpointKey& ep) {
  // Returns the object it was given, so each caller chains the members of its own kind after these
  // and closes the object itself.
  return e.Int("seq", seq)
      .Str("kind", kind)
      .Int("received_unix_ms", received)
      .Str("device", ep.external_device_key())
      .Str("driver_id", ep.driver_id())
      .Str("endpoint", ep.external_endpoint_key());
}

}  // namespace

grpc::Status CoreServiceImpl::UpsertDevice(grpc::ServerContext*, const v1::UpsertDeviceRequest* req,
                                           v1::UpsertReply* reply) {
  const v1::DeviceDescriptor& desc = req->device();
  if (desc.external_device_key().empty()) return invalid("device.external_device_key is required");
  // Positional initialization: the values must stay in the order of DeviceDeclaration's fields.
  // Four of them are strings, so a swapped pair would still compile.
  DeviceDeclaration decl{desc.driver_id(), desc.display_name(), desc.device_type(),
                         desc.room_id_hint(), toMap(desc.meta())};
  // The result is a copy of the record as it stood after the declaration, so the entry also shows
  // endpoints and reported values gathered earlier.
  const DeviceRecord d =
      core_.devices().Declare(desc.external_device_key(), std::move(decl), NowUnixMs());
  core_.RecordDeviceChange(d, "declared");
  reply->set_device_id(d.id);
  return grpc::Status::OK;
}

grpc::Status CoreServiceImpl::UpsertEndpoint(grpc::ServerContext*,
                                             const v1::UpsertEndpointRequest* req,
                                             v1::UpsertReply* reply) {
  if (req->external_device_key().empty()) return invalid("external_device_key is required");
  if (req->endpoint().external_endpoint_key().empty()) {
    return invalid("endpoint.external_endpoint_key is required");
  }
  // An endpoint may arrive before its device was declared: the registry then creates the device,
  // and the reply succeeds all the same.
  const DeviceRecord d = core_.devices().AddEndpoint(req->external_device_key(),
                                                     req->endpoint().external_endpoint_key(),
                                                     req->driver_id(), NowUnixMs());
  core_.RecordDeviceChange(d, "endpoint");
  reply->set_device_id(d.id);
  // The endpoint id is built from both keys, not stored: device "lamp1" with endpoint "main" gives
  // "lamp1/main".
  reply->set_endpoint_id(d.id + "/" + req->endpoint().external_endpoint_key());
  return grpc::Status::OK;
}

grpc::Status CoreServiceImpl::PublishState(grpc::ServerContext*, const v1::PublishStateRequest* req,
                                           v1::Empty*) {
  const v1::EndpointKey& ep = req->endpoint();
  if (ep.external_device_key().empty()) return invalid("endpoint.external_device_key is required");
  // Read once, on arrival. The entry keeps it apart from ts_unix_ms, which is copied from the
  // request and may come from another clock.
  const std::int64_t received = NowUnixMs();
  // The capability id takes the third place of the key, where telemetry puts its metric and events
  // their type.
  core_.journal().Append({"state", ep.external_device_key(), req->capability_id()},
                         [&](std::int64_t seq) {
                           std::string out;
                           JsonObject e(out);
                           // The request's own seq is written as "state_seq", because "seq"
                           // already holds the journal's number.
                           endpointEntry(e, seq, "state", received, ep)
                               .Str("capability_id", req->capability_id())
                               .JsonOrText("state", req->state_json())
                               .Int("ts_unix_ms", req->ts_unix_ms())
                               .Int("state_seq", req->seq());
                           e.Close();
                           return out;
                         });
  return grpc::Status::OK;
}

grpc::Status CoreServiceImpl::PublishEvent(grpc::ServerContext*, const v1::PublishEventRequest* req,
                                           v1::Empty*) {
  const v1::EndpointKey& ep = req->endpoint();
  if (ep.external_device_key().empty()) return invalid("endpoint.external_device_key is required");
  const std::int64_t received = NowUnixMs();
  // Only the journal learns of an event. The device registry is not called, so an event from an
  // unknown device does not create a record.
  core_.journal().Append({"event", ep.external_device_key(), req->event_type_id()},
                         [&](std::int64_t seq) {
                           std::string out;
                           JsonObject e(out);
                           endpointEntry(e, seq, "event", received, ep)
                               .Str("event_type_id", req->event_type_id())
                               .JsonOrText("payload", req->payload_json())
                               .Int("ts_unix_ms", req->ts_unix_ms());
                           e.Close();
                           return out;
                         });
  return grpc::Status::OK;
}

grpc::Status CoreServiceImpl::PublishTelemetry(grpc::ServerContext*,
                                               const v1::PublishTelemetryRequest* req, v1::Empty*) {
  const v1::EndpointKey& ep = req->endpoint();
  if (ep.external_device_key().empty()) return invalid("endpoint.external_device_key is required");
  if (req->metric().empty()) return invalid("metric is required");
  const std::int64_t received = NowUnixMs();

  // Positional again, in the order of ReportedValue's fields: number, JSON text, tags, the
  // request's time, driver, endpoint.
  ReportedValue v{req->value_num(),  req->value_json(), toMap(req->tags()),
                  req->ts_unix_ms(), ep.driver_id(),    ep.external_endpoint_key()};
  // The same received time goes to the registry and into the telemetry entry below, so a record's
  // update time matches the sample that caused it.
  const auto reported =
      core_.devices().Report(ep.external_device_key(), req->metric(), std::move(v), received);
  // Only the first report of an unknown device journals the whole record, ahead of its telemetry
  // entry. Later samples change the record too but leave just the telemetry entry.
  if (reported.created) core_.RecordDeviceChange(reported.record, "created");

  // Built from the request and not from v, which was moved into the registry above.
  core_.journal().Append({"telemetry", ep.external_device_key(), req->metric()},
                         [&](std::int64_t seq) {
                           std::string out;
                           JsonObject e(out);
                           endpointEntry(e, seq, "telemetry", received, ep)
                               .Str("metric", req->metric())
                               .Num("value_num", req->value_num())
                               .Str("value_json", req->value_json())
                               .StrMap("tags", toMap(req->tags()))
                               .Int("ts_unix_ms", req->ts_unix_ms());
                           e.Close();
                           return out;
                         });
  return grpc::Status::OK;
}

grpc::Status CoreServiceImpl::Log(grpc::ServerContext*, const v1::LogRequest* req, v1::Empty*) {
  const std::int64_t received = NowUnixMs();
  // A log line belongs to no device, so that part of the key stays empty and the source takes the
  // third place. Nothing is checked here: a line with an empty source or message is recorded as
  // well.
  core_.journal().Append({"log", "", req->source()}, [&](std::int64_t seq) {
    std::string out;
    JsonObject e(out);
    e.Int("seq", seq)
        .Str("kind", "log")
        .Int("received_unix_ms", received)
        .Str("source", req->source())
        .Str("level", req->level())
        .Str("message", req->message())
        .StrMap("fields", toMap(req->fields()))
        .Int("ts_unix_ms", req->ts_unix_ms());
    e.Close();
    return out;
  });
  return grpc::Status::OK;
}

}  // namespace devcore
