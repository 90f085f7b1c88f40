// The records through which a driver reports on its device and declares it.
// They live only inside the process; a Publisher maps them onto the wire.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace driversdk {

// Text kinds: plain texts; the SDK neither lists nor checks their values.
using EventSeverity = std::string;
using Quality = std::string;
using Source = std::string;
using EndpointDirection = std::string;
using EndpointKind = std::string;
using EndpointConnection = std::string;
using VariableType = std::string;

using TimePoint = std::chrono::system_clock::time_point;

struct StateUpdate {
  std::string DeviceID;
  std::string State;  // raw JSON
  TimePoint At;
};

struct DeviceEvent {
  std::string DeviceID;
  std::string Type;
  std::string Payload;  // raw JSON
  EventSeverity Severity;
  TimePoint At;
};

struct VariableUpdate {
  std::string DeviceID;
  std::string Key;
  std::string Value;  // raw JSON
  driversdk::Quality Quality;
  driversdk::Source Source;
  TimePoint At;
};

struct Variable {
  std::string Key;
  VariableType Type;
  std::string Unit;
  bool Readable = false;
  bool Writable = false;
  bool ReadOnly = false;
  std::map<std::string, std::string> Meta;
};

struct Endpoint {
  std::string Key;
  std::string Name;
  EndpointDirection Direction;
  EndpointKind Kind;
  EndpointConnection Connection;
  std::string Icon;
  bool MultiBinding = false;
  std::string ControlType;
  std::string Type;
  std::string ValueSchema;  // raw JSON
  std::map<std::string, std::string> Meta;
};

// Makes ControlType and Type agree when only one of them is set; nothing
// happens for an absent endpoint or when both are set (even if they differ).
void NormalizeLegacyFields(Endpoint* e);

// The SDK's own device record (not core.v1.DeviceDescriptor).
struct DeviceDescriptor {
  std::string DeviceID;
  std::string DriverID;
  std::string ExternalDeviceKey;
  std::string DisplayName;
  std::string DeviceType;
  std::string Manufacturer;
  std::string Model;
  std::string Firmware;
  std::string IPAddress;
  std::string MACAddress;
  std::string ConnectionCategory;
  std::string Protocol;
  std::string ParentDeviceID;
  std::string ExternalID;
  std::map<std::string, std::string> Meta;
};

}  // namespace driversdk
