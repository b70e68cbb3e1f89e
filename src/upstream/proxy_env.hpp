// Which proxy an outbound call goes through, read from the environment the way curl reads it:
// `http_proxy` (lower case only: a CGI program's HTTP_PROXY can be set by a request header),
// `https_proxy` / `HTTPS_PROXY`, `all_proxy` / `ALL_PROXY`, and `no_proxy` / `NO_PROXY`. Pure: the
// environment is passed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/url.hpp"

namespace velmoran::upstream {

struct Proxy {
  Url url;                    // the proxy itself; only http:// proxies are used
  std::string authorization;  // "Basic ..." from the proxy URL's user information, or empty
};

class ProxySettings {
 public:
  // `getenv` answers a variable's value, or nullptr when it is not set.
  static ProxySettings from(const std::function<const char*(const char*)>& getenv);
  static ProxySettings from_environment();

  // The proxy for a call to `target`; nullopt for a direct connection.
  std::optional<Proxy> proxy_for(const Url& target) const;

  // One line per setting that cannot be honoured (a SOCKS or HTTPS proxy, a proxy URL that does
  // not parse), for the start-up log. Calls those settings name go direct.
  const std::vector<std::string>& warnings() const noexcept { return warnings_; }

 private:
  std::optional<Proxy> http_;
  std::optional<Proxy> https_;
  std::vector<std::string> no_proxy_;  // entries as curl matches them
  bool no_proxy_all_ = false;          // "*"
  std::vector<std::string> warnings_;
};

}  // namespace velmoran::upstream
