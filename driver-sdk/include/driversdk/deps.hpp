// The services a driver is handed: Publisher, Logger and Clock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driversdk/context.hpp"
#include "driversdk/error.hpp"
#include "driversdk/types.hpp"

namespace driversdk {

// Forwards a driver's reports to the controller. Implementations accept
// calls from several threads at once; failure is returned, never thrown.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<void> PublishEvent(const Context& ctx, DeviceEvent e) = 0;
  virtual Result<void> PublishState(const Context& ctx, StateUpdate s) = 0;
  virtual Result<void> PublishVariable(const Context& ctx, VariableUpdate v) = 0;
  virtual Result<void> UpsertDevice(const Context& ctx, DeviceDescriptor d) = 0;
  virtual Result<void> UpsertEndpoints(const Context& ctx, std::string deviceID,
                                       std::vector<Endpoint> eps) = 0;
  virtual Result<void> UpsertVariables(const Context& ctx, std::string deviceID,
                                       std::vector<Variable> vars) = 0;
};

// One value of a log line's key/value list, written in its plain text form.
class LogValue {
 public:
  using Data = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error>;
  LogValue(std::string s) : data_(std::move(s)) {}
  LogValue(std::string_view s) : data_(std::string(s)) {}
  LogValue(const char* s) : data_(std::string(s)) {}
  LogValue(int v) : data_(static_cast<std::int64_t>(v)) {}
  LogValue(long v) : data_(static_cast<std::int64_t>(v)) {}
  LogValue(long long v) : data_(static_cast<std::int64_t>(v)) {}
  LogValue(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
  LogValue(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
  LogValue(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
  LogValue(double v) : data_(v) {}
  LogValue(bool v) : data_(v) {}
  LogValue(Error e) : data_(std::move(e)) {}

  const Data& data() const { return data_; }
  // The plain text form: a text unchanged, an error as its message, a number
  // in its shortest form, a flag as true/false.
  std::string ToText() const;

 private:
  Data data_;
};

using LogValues = std::vector<LogValue>;

// Four levels, none filtered. `kv` alternates keys and values by convention.
// Calls may come from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, LogValues kv = {}) = 0;
  virtual void Error(std::string_view msg, LogValues kv = {}) = 0;
  virtual void Info(std::string_view msg, LogValues kv = {}) = 0;
  virtual void Warn(std::string_view msg, LogValues kv = {}) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
};

// A plain record, copied by value; the objects it refers to are shared.
// A member may be absent (null).
struct Dependencies {
  std::shared_ptr<driversdk::Publisher> Publisher;
  std::shared_ptr<driversdk::Logger> Logger;
  std::shared_ptr<driversdk::Clock> Clock;
};

}  // namespace driversdk
