// Upstream choice: profile chain, model mapping, default upstream.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.hpp"

namespace velmoran::config {
namespace {

Config fixture() {
  Config c;
  c.server.upstream_url = "https://default/v1";
  c.upstreams = {{"A", "https://a/v1", "key-a", "ua-a", {"m1"}},
                 {"B", "https://b/v1", "key-b", std::nullopt, {"m2"}},
                 {"C", "https://c/v1", std::nullopt, std::nullopt, {}}};
  c.api_key_profiles = {{"P1", "k1", {"B", "A"}},
                        {"P2", "k2", {"X"}},
                        {"P3", "k3dup", {"C", "B"}},
                        {"P4", "k3dup", {"A"}}};
  return c;
}

const UpstreamSelection kA{"https://a/v1", "key-a", "ua-a"};
const UpstreamSelection kB{"https://b/v1", "key-b", std::nullopt};
const UpstreamSelection kC{"https://c/v1", std::nullopt, std::nullopt};
const UpstreamSelection kDefault{"https://default/v1", std::nullopt, std::nullopt};

struct ResolveCase {
  const char* name;
  std::string model;
  std::optional<std::string> key;
  UpstreamSelection expected;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// The first profile with the key, as the request handler finds it.
const ApiKeyProfile* profile_for(const Config& c, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  for (const auto& p : c.api_key_profiles) {
    if (p.key == *key) return &p;
  }
  return nullptr;
}

TEST_P(Resolve, ChoosesUpstream) {
  const auto& c = GetParam();
  const Config cfg = fixture();
  EXPECT_EQ(cfg.resolve_upstream(c.model, profile_for(cfg, c.key)), c.expected);
}

const ResolveCase kResolveCases[] = {
    {"ModelRouteWithoutKey", "m1", std::nullopt, kA},
    {"ChainEntryListingModel", "m1", "k1", kA},
    {"ChainFirstEntryWhenNoneListsModel", "m9", "k1", kB},
    {"EmptyChainPinsDefaultOverModelRoute", "m1", "k2", kDefault},
    {"UnknownKeyActsAsNoKey", "m1", "k3", kA},
    {"UnmappedModelWithoutKey", "m9", std::nullopt, kDefault},
    {"FirstProfileWithSharedKeyWins", "m1", "k3dup", kC},
    {"ChainCBWithModelOfB", "m2", "k3dup", kB},
    {"ComparisonIsCaseSensitive", "M1", std::nullopt, kDefault},
    {"KeyComparisonIsExact", "m9", "K1", kDefault},
};

INSTANTIATE_TEST_SUITE_P(Config, Resolve, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveWithoutProfile, ModelMappingThenDefault) {
  const Config c = fixture();
  EXPECT_EQ(c.resolve_upstream("m1", nullptr), kA);
  EXPECT_EQ(c.resolve_upstream("m2", nullptr), kB);
  EXPECT_EQ(c.resolve_upstream("m9", nullptr), kDefault);
}

TEST(ResolveChain, RepeatedAndMissingNamesInChain) {
  Config c = fixture();
  c.api_key_profiles = {{"P", "k", {"nowhere", "C", "C", "A"}}};
  EXPECT_EQ(c.resolve_upstream("m1", profile_for(c, "k")), kA);
  EXPECT_EQ(c.resolve_upstream("m2", profile_for(c, "k")),
            kC);  // B is not in the chain: its mapping is ignored
}

TEST(ResolveChain, FirstUpstreamWithRepeatedNameIsUsed) {
  Config c = fixture();
  c.upstreams.push_back({"A", "https://a2/v1", std::nullopt, std::nullopt, {"m7"}});
  c.api_key_profiles = {{"P", "k", {"A"}}};
  EXPECT_EQ(c.resolve_upstream("m7", profile_for(c, "k")), kA);
}

// The API travels with the chosen upstream; the default upstream speaks server.upstream_api.
struct ApiResolveCase {
  const char* name;
  std::string model;
  std::optional<std::string> key;
  std::string url;
  Api api;
};

void PrintTo(const ApiResolveCase& c, std::ostream* os) {
  *os << c.name;
}

class ResolveApi : public ::testing::TestWithParam<ApiResolveCase> {};

TEST_P(ResolveApi, CarriesApiOfChosenUpstream) {
  const auto& c = GetParam();
  Config cfg = fixture();
  cfg.server.upstream_api = Api::Responses;
  cfg.upstreams[0].api = Api::Messages;   // A, serves m1
  cfg.upstreams[1].api = Api::Responses;  // B, serves m2
  cfg.upstreams[2].models = {"m3"};       // C keeps chat
  const UpstreamSelection chosen = cfg.resolve_upstream(c.model, profile_for(cfg, c.key));
  EXPECT_EQ(chosen.url, c.url);
  EXPECT_EQ(api_name(chosen.api), api_name(c.api));
}

const ApiResolveCase kApiResolveCases[] = {
    {"ModelMapping", "m1", std::nullopt, "https://a/v1", Api::Messages},
    {"ModelMappingToChatUpstream", "m3", std::nullopt, "https://c/v1", Api::Chat},
    {"ChainEntryListingModel", "m1", "k1", "https://a/v1", Api::Messages},
    {"ChainFirstEntry", "m9", "k1", "https://b/v1", Api::Responses},
    {"Default", "m9", std::nullopt, "https://default/v1", Api::Responses},
    {"EmptyChainPinsDefault", "m1", "k2", "https://default/v1", Api::Responses},
};

INSTANTIATE_TEST_SUITE_P(Config, ResolveApi, ::testing::ValuesIn(kApiResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmoran::config
