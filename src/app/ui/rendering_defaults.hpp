#pragma once
// How the window draws when the user has not said otherwise: in software, which holds on
// machines without a GPU and costs far less memory and start-up time there than the toolkit's
// GL paths (a GL driver in software alone adds tens of megabytes and a noticeable start-up).
//  - GSK_RENDERER=cairo: GTK draws with cairo, and since nothing else in the window then uses
//    GL, GDK_DEBUG=gl-disable keeps GDK from setting GL up at all (only when the renderer is
//    ours to choose and GDK_DEBUG is not set).
//  - WEBKIT_DISABLE_COMPOSITING_MODE=1: the web views draw without GPU compositing.
// A variable the user set, even to an empty value, is left as it is.
#include "kit/support/environment.hpp"

#include <string>
#include <utility>
#include <vector>

namespace welmora {

// The variables to set, as (name, value), for the given environment.
std::vector<std::pair<std::string, std::string>> renderingDefaults(const Environment& environment);

// Sets them in the process environment. Call before the toolkit starts and before any thread.
void applyRenderingDefaults();

}  // namespace welmora
