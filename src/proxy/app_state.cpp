#include "proxy/app_state.hpp"

namespace velmoran::proxy {

Result<AppState, Error> AppState::clone() const {
  auto pipeline = Pipeline::create(config);
  if (!pipeline) return unexpected(std::move(pipeline).error());
  return AppState{config,  std::move(pipeline).value(), client, requests_processed, stats,
                  metrics, metrics->labels_for(config)};
}

}  // namespace velmoran::proxy
