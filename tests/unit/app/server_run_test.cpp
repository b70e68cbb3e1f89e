#include <gtest/gtest.h>

#include <thread>

#include "app/server.hpp"
#include "front/listener.hpp"
#include "front/test_support.hpp"

namespace velmoran::app {
namespace {

using front::Listener;
using namespace front::test;

TEST(ServerCreate, HostNameBindIsAConfigurationError) {
  auto cfg = test_config();
  cfg.server.bind = "localhost:8080";
  auto server = Server::create(cfg);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind(), ErrorKind::Config);
  EXPECT_EQ(server.error().display(),
            "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
            "address syntax");
}

// Runs a whole Server in-process until it is stopped; reports the bound port.
class ServerThread {
 public:
  explicit ServerThread(Server server) : server_(std::move(server)) {
    thread_ = std::thread([this] {
      auto result = server_.run(2, [this](Listener& l) {
        std::lock_guard lock(mu_);
        stop_ = l.stopper();
        port_ = l.local_endpoint().port();
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      if (!result) result_ = result.error();
      done_ = true;
      cv_.notify_all();
    });
  }
  ~ServerThread() {
    {
      std::lock_guard lock(mu_);
      if (stop_) stop_();
    }
    thread_.join();
  }
  // The port once listening, or 0 when run() ended first.
  unsigned short wait_bound() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return port_ != 0 || done_; });
    return port_;
  }
  const std::optional<Error>& wait_result() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> stop_;
  unsigned short port_ = 0;
  bool done_ = false;
  std::optional<Error> result_;
};

TEST(ServerRun, ServesHealthAndRefusesAnAddressInUse) {
  auto first = Server::create(test_config());
  ASSERT_TRUE(first);
  ServerThread running(std::move(first).value());
  const unsigned short port = running.wait_bound();
  ASSERT_NE(port, 0);
  {
    Client c(port);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
  }
  auto cfg = test_config();
  cfg.server.bind = "127.0.0.1:" + std::to_string(port);
  auto second = Server::create(cfg);
  ASSERT_TRUE(second);
  const auto e = second->run(1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Io);
  EXPECT_EQ(e.error().source(), std::error_code(EADDRINUSE, std::system_category()).message());
}

TEST(ServerRun, ListensOnIpv6Loopback) {
  auto cfg = test_config();
  cfg.server.bind = "[::1]:0";
  auto server = Server::create(cfg);
  ASSERT_TRUE(server);
  ServerThread running(std::move(server).value());
  const unsigned short port = running.wait_bound();
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  Client c(port, AF_INET6);
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
}

}  // namespace
}  // namespace velmoran::app
