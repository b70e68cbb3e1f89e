#include "upstream/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::upstream {
namespace {

using Env = std::map<std::string, std::string>;

ProxySettings settings(const Env& env) {
  return ProxySettings::from([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

std::optional<Proxy> proxy_for(const ProxySettings& s, std::string_view target) {
  auto url = parse_url(target);
  EXPECT_TRUE(url.ok()) << target;
  return url ? s.proxy_for(*url) : std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Via {
  std::string host;
  std::uint16_t port;
  std::string authorization = {};
};

struct Case {
  std::string name;
  Env env;
  std::string target;
  std::optional<Via> want;            // nullopt: direct
  std::vector<std::string> warnings;  // one substring per expected warning line
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto s = settings(c.env);
  const auto got = proxy_for(s, c.target);
  if (!c.want) {
    EXPECT_FALSE(got) << "went through " << got->url.origin();
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url.host, c.want->host);
    EXPECT_EQ(got->url.port, c.want->port);
    EXPECT_FALSE(got->url.https);
    EXPECT_EQ(got->authorization, c.want->authorization);
  }
  ASSERT_EQ(s.warnings().size(), c.warnings.size()) << joined(s.warnings());
  for (std::size_t i = 0; i < c.warnings.size(); ++i) {
    EXPECT_NE(s.warnings()[i].find(c.warnings[i]), std::string::npos)
        << s.warnings()[i] << "\nwants: " << c.warnings[i];
  }
}

const std::string kHttp = "http://api.example.com/v1/chat/completions";
const std::string kHttps = "https://api.example.com/v1/chat/completions";

TEST(ProxySettings, WhichVariable) {
  const std::vector<Case> cases = {
      {"nothing set", {}, kHttp, std::nullopt, {}},
      {"http_proxy for http", {{"http_proxy", "http://p:3128"}}, kHttp, Via{"p", 3128}, {}},
      {"http_proxy not for https", {{"http_proxy", "http://p:3128"}}, kHttps, std::nullopt, {}},
      {"HTTP_PROXY is never read",
       {{"HTTP_PROXY", "http://p:3128"}},
       kHttp,
       std::nullopt,
       {"HTTP_PROXY is ignored"}},
      {"HTTP_PROXY beside http_proxy says nothing",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       kHttp,
       Via{"lower", 2},
       {}},
      {"HTTP_PROXY ignored, all_proxy taken",
       {{"HTTP_PROXY", "http://upper:1"}, {"all_proxy", "http://all:2"}},
       kHttp,
       Via{"all", 2},
       {"HTTP_PROXY is ignored"}},
      {"https_proxy for https", {{"https_proxy", "http://p:3128"}}, kHttps, Via{"p", 3128}, {}},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://p:3128"}}, kHttps, Via{"p", 3128}, {}},
      {"https_proxy not for http", {{"https_proxy", "http://p:3128"}}, kHttp, std::nullopt, {}},
      {"https_proxy wins over HTTPS_PROXY",
       {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
       kHttps,
       Via{"lower", 1},
       {}},
      {"all_proxy for http", {{"all_proxy", "http://all:1"}}, kHttp, Via{"all", 1}, {}},
      {"all_proxy for https", {{"all_proxy", "http://all:1"}}, kHttps, Via{"all", 1}, {}},
      {"ALL_PROXY", {{"ALL_PROXY", "http://all:1"}}, kHttps, Via{"all", 1}, {}},
      {"all_proxy wins over ALL_PROXY",
       {{"all_proxy", "http://lower:1"}, {"ALL_PROXY", "http://upper:2"}},
       kHttp,
       Via{"lower", 1},
       {}},
      {"https_proxy wins over all_proxy",
       {{"https_proxy", "http://s:1"}, {"all_proxy", "http://all:2"}},
       kHttps,
       Via{"s", 1},
       {}},
      {"HTTPS_PROXY wins over all_proxy",
       {{"HTTPS_PROXY", "http://s:1"}, {"all_proxy", "http://all:2"}},
       kHttps,
       Via{"s", 1},
       {}},
      {"http_proxy wins over all_proxy",
       {{"http_proxy", "http://h:1"}, {"all_proxy", "http://all:2"}},
       kHttp,
       Via{"h", 1},
       {}},
      {"empty https_proxy is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}},
       kHttps,
       Via{"upper", 2},
       {}},
      {"empty http_proxy is unset",
       {{"http_proxy", ""}, {"all_proxy", "http://all:2"}},
       kHttp,
       Via{"all", 2},
       {}},
      {"empty all_proxy is unset",
       {{"all_proxy", ""}, {"ALL_PROXY", "http://upper:2"}},
       kHttp,
       Via{"upper", 2},
       {}},
      // The first variable set decides, as in curl: one that cannot be used sends calls direct
      // rather than on to all_proxy.
      {"unusable https_proxy does not fall back",
       {{"https_proxy", "socks5://s:1080"}, {"all_proxy", "http://all:2"}},
       kHttps,
       std::nullopt,
       {"proxy in https_proxy is a SOCKS proxy"}},
      {"unusable https_proxy leaves http on all_proxy",
       {{"https_proxy", "socks5://s:1080"}, {"all_proxy", "http://all:2"}},
       kHttp,
       Via{"all", 2},
       {"proxy in https_proxy is a SOCKS proxy"}},
      // One warning per variable, though both schemes read it.
      {"one warning for all_proxy",
       {{"all_proxy", "socks5h://s:1080"}},
       kHttp,
       std::nullopt,
       {"proxy in all_proxy is a SOCKS proxy (\"socks5h://s:1080\"): SOCKS proxies are not "
        "supported; calls go direct"}},
      {"two variables, two warnings",
       {{"http_proxy", "socks4://a"}, {"https_proxy", "https://b"}},
       kHttp,
       std::nullopt,
       {"proxy in http_proxy is a SOCKS", "proxy in https_proxy is an HTTPS proxy"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxySettings, ProxyValue) {
  const auto via = [](std::string value, std::optional<Via> want,
                      std::vector<std::string> warnings = {}) {
    return Case{value, {{"http_proxy", value}}, kHttp, std::move(want), std::move(warnings)};
  };
  const std::vector<Case> cases = {
      // Scheme optional; curl's 1080 when no port is written, not the scheme's 80.
      via("http://proxy.local:3128", Via{"proxy.local", 3128}),
      via("proxy.local:3128", Via{"proxy.local", 3128}),
      via("http://proxy.local", Via{"proxy.local", 1080}),
      via("proxy.local", Via{"proxy.local", 1080}),
      via("http://proxy.local:", Via{"proxy.local", 1080}),
      via("http://proxy.local/", Via{"proxy.local", 1080}),
      via("http://proxy.local:80", Via{"proxy.local", 80}),
      via("HTTP://Proxy.LOCAL:8080/", Via{"proxy.local", 8080}),
      via("http://10.1.2.3:3128", Via{"10.1.2.3", 3128}),
      via("http://[::1]:3128", Via{"::1", 3128}),
      via("[fd00::1]", Via{"fd00::1", 1080}),
      via("http://user@[::1]", Via{"::1", 1080, "Basic dXNlcjo="}),
      via(" http://proxy.local:3128\n", Via{"proxy.local", 3128}),
      // User information: percent-decoded, then Basic.
      via("http://user:pass@proxy:3128", Via{"proxy", 3128, "Basic dXNlcjpwYXNz"}),
      via("user:pass@proxy:3128", Via{"proxy", 3128, "Basic dXNlcjpwYXNz"}),
      via("http://user@proxy", Via{"proxy", 1080, "Basic dXNlcjo="}),
      via("http://user:@proxy", Via{"proxy", 1080, "Basic dXNlcjo="}),
      via("http://:pw@proxy", Via{"proxy", 1080, "Basic OnB3"}),
      via("http://@proxy", Via{"proxy", 1080}),
      // "us@er:p:ss/w" and "a b:%zz%4": bad escapes stay as written.
      via("http://us%40er:p%3Ass%2Fw@proxy", Via{"proxy", 1080, "Basic dXNAZXI6cDpzcy93"}),
      via("http://a%20b:%zz%4@proxy", Via{"proxy", 1080, "Basic YSBiOiV6eiU0"}),
      via("http://user:p@ss@proxy", Via{"proxy", 1080, "Basic dXNlcjpwQHNz"}),
      via("http://%C3%BCser:x@proxy", Via{"proxy", 1080, "Basic w7xzZXI6eA=="}),
      via("http://u:%00@proxy", std::nullopt, {"proxy in http_proxy has a NUL byte"}),
      // Kinds not supported: warned, direct.
      via("socks4://s:1080", std::nullopt, {"is a SOCKS proxy"}),
      via("socks4a://s:1080", std::nullopt, {"is a SOCKS proxy"}),
      via("socks5://s:1080", std::nullopt, {"is a SOCKS proxy"}),
      via("socks5h://s", std::nullopt, {"is a SOCKS proxy"}),
      via("SOCKS5://s", std::nullopt, {"is a SOCKS proxy"}),
      via("https://proxy:443", std::nullopt,
          {"proxy in http_proxy is an HTTPS proxy (\"https://proxy:443\"): TLS to a proxy is not "
           "supported; calls go direct"}),
      via("ftp://proxy", std::nullopt, {"proxy in http_proxy has an unsupported scheme"}),
      via("http://proxy:99999", std::nullopt, {"proxy in http_proxy does not parse as a URL"}),
      via("http://[::1", std::nullopt, {"does not parse"}),
      via("http://pro xy:1", std::nullopt, {"does not parse"}),
      via("http://", std::nullopt, {"does not parse"}),
      via("http://proxy:1\r\nX: y", std::nullopt, {"(\"http://proxy:1\\r\\nX: y\")"}),
  };
  for (const auto& c : cases) check(c);
}

// A warning shows where the setting points, never its password.
TEST(ProxySettings, WarningsHideThePassword) {
  for (const std::string value : {
           "socks5://user:s3cret@s:1080",
           "https://user:s3cret@proxy",
           "ftp://user:s3cret@proxy",
           "http://user:s3cret@proxy:bad",
           "user:s3cret@proxy:bad",
           "http://user:s3cret/x@proxy:3128",
           "http://user:s3cret#x@proxy:3128",
           "http://user:%00s3cret@proxy",
       }) {
    const auto s = settings({{"all_proxy", value}});
    ASSERT_EQ(s.warnings().size(), 1u) << value;
    EXPECT_EQ(s.warnings()[0].find("s3cret"), std::string::npos) << s.warnings()[0];
    EXPECT_NE(s.warnings()[0].find("***"), std::string::npos) << s.warnings()[0];
  }
}

TEST(ProxySettings, NoProxy) {
  const auto with = [](std::string no_proxy, std::string target, bool direct) {
    return Case{
        "no_proxy=" + no_proxy + " for " + target,
        {{"http_proxy", "http://p:3128"}, {"https_proxy", "http://p:3128"}, {"no_proxy", no_proxy}},
        target,
        direct ? std::nullopt : std::optional<Via>(Via{"p", 3128}),
        {}};
  };
  std::vector<Case> cases = {
      // "*" alone: every host.
      with("*", "http://example.com/", true),
      with("*", "https://10.0.0.1/", true),
      with(" * ", "http://[::1]/", true),
      with("*,example.com", "http://other.com/", false),
      with("*.example.com", "http://a.example.com/", false),
      // A name: itself and the names under it; case and trailing dots do not matter.
      with("example.com", "http://example.com/", true),
      with("example.com", "https://a.b.example.com:8443/", true),
      with("example.com", "http://notexample.com/", false),
      with("example.com", "http://example.com.org/", false),
      with("example.com", "http://xample.com/", false),
      with("a.example.com", "http://example.com/", false),
      with(".example.com", "http://example.com/", true),
      with(".example.com", "http://www.example.com/", true),
      with("example.com.", "http://example.com/", true),
      with("example.com", "http://example.com./", true),
      with(".example.com.", "http://www.example.com./", true),
      with("EXAMPLE.Com", "http://Www.Example.COM/", true),
      with("localhost", "http://localhost:11434/", true),
      with("localhost", "http://127.0.0.1:11434/", false),  // no lookups
      with("127.0.0.1", "http://localhost:11434/", false),
      with(".", "http://example.com/", false),
      with("", "http://example.com/", false),
      // Lists: commas and blanks, any number, entries trimmed.
      with("foo.com,example.com", "http://example.com/", true),
      with("foo.com, example.com ,bar.com", "http://example.com/", true),
      with(",,example.com,,", "http://example.com/", true),
      with("foo.com example.com", "http://example.com/", true),
      with("foo.com\texample.com", "http://example.com/", true),
      with("foo.com, bar.com", "http://example.com/", false),
      // A port in an entry: curl compares it as part of the name, so it never matches.
      with("example.com:443", "https://example.com/", false),
      with("example.com:8080", "http://example.com:8080/", false),
      with("127.0.0.1:8080", "http://127.0.0.1:8080/", false),
      with("[::1]:8080", "http://[::1]:8080/", false),
      // IPv4: the address, or a range.
      with("10.1.2.3", "http://10.1.2.3/", true),
      with("10.1.2.3", "http://10.1.2.4/", false),
      with("10.0.0.0/8", "http://10.200.1.1/", true),
      with("10.0.0.0/8", "http://11.0.0.1/", false),
      with("192.168.0.0/16", "http://192.168.77.1/", true),
      with("172.16.0.0/12", "http://172.31.255.255/", true),
      with("172.16.0.0/12", "http://172.32.0.1/", false),
      with("10.1.2.3/32", "http://10.1.2.3/", true),
      with("10.1.2.3/32", "http://10.1.2.2/", false),
      with("10.1.2.3/31", "http://10.1.2.2/", true),
      with("0.0.0.0/0", "http://8.8.8.8/", true),
      with("10.0.0.0/33", "http://10.0.0.0/", false),
      with("10.0.0.0/", "http://10.0.0.0/", false),
      with("10.0.0.0/x", "http://10.0.0.0/", false),
      with("10.0.0", "http://10.0.0.1/", false),
      with("0.0.1", "http://10.0.0.1/", false),  // addresses never tail-match as names
      with("10.0.0.0/8", "http://10.example.com/", false),
      // IPv6: with or without brackets, by value, by range.
      with("::1", "http://[::1]:8080/", true),
      with("[::1]", "http://[::1]:8080/", true),
      with("0:0::1", "http://[::1]/", true),
      with("::1/128", "http://[::1]/", true),
      with("[::1]/128", "http://[::1]/", true),
      with("::1", "http://[::2]/", false),
      with("fe80::/10", "http://[fe80::1]/", true),
      with("fe80::/10", "http://[febf:ffff::1]/", true),
      with("fe80::/10", "http://[fec0::1]/", false),
      with("[fe80::]/10", "http://[fe80::abcd]/", true),
      with("2001:db8::/32", "https://[2001:db8:1::1]/", true),
      with("2001:db8::/32", "https://[2001:db9::1]/", false),
      with("2001:db8::/129", "https://[2001:db8::1]/", false),
      // Families never cross.
      with("::/0", "http://10.0.0.1/", false),
      with("0.0.0.0/0", "http://[::1]/", false),
      with("::ffff:10.0.0.1", "http://10.0.0.1/", false),
  };
  cases.push_back(
      {"no_proxy wins over NO_PROXY",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "other.com"}, {"NO_PROXY", "example.com"}},
       "http://example.com/",
       Via{"p", 3128},
       {}});
  cases.push_back({"NO_PROXY",
                   {{"http_proxy", "http://p:3128"}, {"NO_PROXY", "example.com"}},
                   "http://example.com/",
                   std::nullopt,
                   {}});
  cases.push_back({"empty no_proxy is unset",
                   {{"http_proxy", "http://p:3128"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
                   "http://example.com/",
                   std::nullopt,
                   {}});
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace velmoran::upstream
