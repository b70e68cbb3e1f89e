// The service's routes: the API front doors (chat completions, Messages, Responses), models, health
// and statistics. Each request reads the state current when it starts and holds it until its
// answer, a streamed body included, is finished.
#pragma once

#include <memory>

#include "app/live_state.hpp"
#include "config/config.hpp"
#include "front/router.hpp"
#include "json/value.hpp"
#include "proxy/app_state.hpp"

namespace velmoran::app {

std::shared_ptr<front::Router> service_router(std::shared_ptr<const LiveState> live);
// Routes over a state that is never replaced.
std::shared_ptr<front::Router> service_router(std::shared_ptr<const proxy::AppState> state);

// `r`, whose streamed body, if any, keeps `state` alive until the body is finished: the stream may
// use what that state owns whatever a reload does meanwhile.
front::Response hold_state(front::Response r, std::shared_ptr<const proxy::AppState> state);

// {"data":[{created,id,object,owned_by}...],"object":"list"}: the local model, then each
// upstream's models, first occurrence wins.
json::Value build_models_list(const config::Config& cfg);

}  // namespace velmoran::app
