// The Publisher: where a driver's reports go.
#pragma once

#include <string>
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

}  // namespace driversdk
