/*
 * Makes a link that resolves to a copy of the core's URL.
 */
#include "support/http_link.hpp"

namespace testkit {

std::shared_ptr<corelink::HttpCoreLink> LinkTo(const LoopbackCore& core) {
  return std::make_shared<corelink::HttpCoreLink>([url = core.URL()] { return url; });
}

}  // namespace testkit
