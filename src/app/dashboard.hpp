// The operator's dashboard: one self-contained HTML page that reads /stats from the browser and
// shows it, refreshed every few seconds.
#pragma once

#include "front/http_types.hpp"

namespace velmoran::app {

// The page with its security headers; it never changes, so it is built once and served as is.
front::Response dashboard_page();

}  // namespace velmoran::app
