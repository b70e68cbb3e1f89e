// The service's routes: the API front doors (chat completions, Messages, Responses), models, health
// and statistics, each handler holding the shared state it reads.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "front/router.hpp"
#include "json/value.hpp"
#include "proxy/app_state.hpp"

namespace velmoran::app {

std::shared_ptr<front::Router> service_router(std::shared_ptr<const proxy::AppState> state);

// {"data":[{created,id,object,owned_by}...],"object":"list"}: the local model, then each
// upstream's models, first occurrence wins.
json::Value build_models_list(const config::Config& cfg);

}  // namespace velmoran::app
