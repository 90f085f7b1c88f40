/*
 * Fills whichever of Type and ControlType is empty from the other; two set values stay.
 */
#include "driversdk/types.hpp"

namespace driversdk {

void NormalizeLegacyFields(Endpoint* e) {
  if (e == nullptr) return;
  if (e->ControlType.empty() && !e->Type.empty()) e->ControlType = e->Type;
  if (e->Type.empty() && !e->ControlType.empty()) e->Type = e->ControlType;
}

}  // namespace driversdk
