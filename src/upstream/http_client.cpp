#include "upstream/http_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "log/log.hpp"
#include "upstream/http_transfer.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/tls.hpp"
#include "upstream/worker.hpp"

namespace velmoran::upstream {
namespace {

class AsioClient final : public HttpClient {
 public:
  AsioClient(ClientOptions options, std::shared_ptr<const tls::Context> tls, ProxySettings proxies)
      : options_(std::move(options)), tls_(std::move(tls)), proxies_(std::move(proxies)) {}

  boost::asio::awaitable<Result<std::unique_ptr<Transfer>, TransportError>> post(
      OutboundRequest request) override {
    auto& worker = detail::Worker::for_executor(co_await boost::asio::this_coro::executor);
    auto transfer = std::make_unique<detail::HttpTransfer>(worker, options_, proxies_, *tls_,
                                                           std::move(request));
    if (auto error = co_await transfer->start()) co_return unexpected(std::move(*error));
    co_return std::unique_ptr<Transfer>(std::move(transfer));
  }

  const ClientOptions& options() const override { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<const tls::Context> tls_;
  ProxySettings proxies_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientOptions options) {
  std::shared_ptr<const tls::Context> context = options.tls;
  if (!context) {
    auto process = tls::Context::process();
    if (!process) return unexpected(std::move(process.error()));
    context = std::move(process.value());
  }
  ProxySettings proxies = ProxySettings::from_environment();
  // Every client reads the same environment: its refusals are said once.
  static std::once_flag warned;
  std::call_once(warned, [&] {
    for (const auto& warning : proxies.warnings()) log::upstream().warn("{}", warning);
  });
  return std::shared_ptr<HttpClient>(
      std::make_shared<AsioClient>(std::move(options), std::move(context), std::move(proxies)));
}

}  // namespace velmoran::upstream
