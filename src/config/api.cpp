// Names and request paths of the wire APIs an upstream may speak.
#include "config/config.hpp"

namespace velmoran::config {

std::string_view api_name(Api api) {
  switch (api) {
    case Api::Chat:
      return "chat";
    case Api::Messages:
      return "messages";
    case Api::Responses:
      return "responses";
  }
  return "chat";
}

std::string_view api_path(Api api) {
  switch (api) {
    case Api::Chat:
      return "/chat/completions";
    case Api::Messages:
      return "/messages";
    case Api::Responses:
      return "/responses";
  }
  return "/chat/completions";
}

}  // namespace velmoran::config
