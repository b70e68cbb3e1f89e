#include "server/chat_handler.hpp"

namespace velmoran::server {

// The routing paths land separately; until then a decoded request is answered with an error.
boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(
    const AppState&, const Request&, chat::ChatCompletionRequest) {
  co_return unexpected(Error::text(ErrorKind::Routing, "chat completions are not available yet"));
}

}  // namespace velmoran::server
