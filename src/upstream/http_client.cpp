#include "upstream/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "upstream/curl_transfer.hpp"
#include "upstream/engine.hpp"
#include "upstream/transport_error.hpp"

namespace velmoran::upstream {
namespace {

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(ClientOptions options) : options_(options) {}

  boost::asio::awaitable<Result<std::unique_ptr<Transfer>, TransportError>> post(
      OutboundRequest request) override {
    auto ex = co_await boost::asio::this_coro::executor;
    detail::Engine* engine = detail::Engine::for_executor(ex);
    if (engine == nullptr) {
      co_return unexpected(detail::request_error(CURLE_FAILED_INIT, request.url,
                                                 "cannot create a curl multi handle"));
    }
    auto transfer = std::make_unique<detail::CurlTransfer>(*engine, options_, std::move(request));
    if (auto error = transfer->start()) co_return unexpected(std::move(*error));
    if (auto error = co_await transfer->await_head()) co_return unexpected(std::move(*error));
    co_return std::unique_ptr<Transfer>(std::move(transfer));
  }

  const ClientOptions& options() const override { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(global_rc)));

  // Engines are built lazily on the worker threads; find out now whether curl can build one.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return unexpected(std::string("cannot create a curl multi handle"));
  curl_multi_cleanup(multi);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  curl_easy_cleanup(easy);
  // Looked up here, at start-up, rather than by the first transfer on a worker.
  (void)detail::trust_bundle_only();

  return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(options));
}

}  // namespace velmoran::upstream
