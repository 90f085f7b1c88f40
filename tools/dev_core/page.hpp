// The web page of dev_core: plain HTML, CSS and JavaScript in one document,
// with no external assets (compiled in from page.html).
#pragma once

#include <string_view>

namespace devcore {

std::string_view PageHtml();

}  // namespace devcore
