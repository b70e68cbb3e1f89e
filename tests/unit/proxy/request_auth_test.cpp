/*
 * Checks how request headers become a caller's credential and profile. client_auth picks the
 * authorization value, bearer_token takes the key out of such a value, and find_profile looks a
 * key up in the configured list; Caller::from gives the combined outcome and also takes a key from
 * x-api-key. Something absent is reported as nullopt or a null pointer. Profiles are returned as
 * pointers into the caller's list, so that list has to outlive them.
 */
#include "proxy/request_auth.hpp"

#include <gtest/gtest.h>

namespace velmoran::proxy {
namespace {

TEST(ClientAuth, KeepsVisibleAsciiValuesOnly) {
  struct Case {
    const char* name;
    front::Headers headers;
    std::optional<std::string> expected;
  };
  // One forbidden byte discards the whole value instead of being stripped, and tab is the one
  // control character accepted here. An empty header yields an empty string, which stays distinct
  // from the nullopt of a missing one.
  const Case cases[] = {
      {"missing", {}, std::nullopt},
      {"bearer", {{"authorization", "Bearer k1"}}, "Bearer k1"},
      {"other scheme kept verbatim", {{"authorization", "Token abc"}}, "Token abc"},
      {"tab allowed", {{"authorization", "Bearer\tk"}}, "Bearer\tk"},
      {"empty allowed", {{"authorization", ""}}, ""},
      {"byte above 0x7e", {{"authorization", "Bearer k\x80"}}, std::nullopt},
      {"control byte", {{"authorization", "Bearer k\x01"}}, std::nullopt},
      {"first value wins", {{"authorization", "a"}, {"authorization", "b"}}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_auth(c.headers), c.expected) << c.name;
}

TEST(BearerToken, AcceptsExactlyTwoSpellings) {
  struct Case {
    std::optional<std::string> auth;
    std::optional<std::string> token;
  };
  // Exactly one space is removed after the scheme: two spaces leave " k1", and "Bearer " yields an
  // empty token, while "Bearer" without the space yields none.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"Bearer k1", "k1"},      {"bearer k1", "k1"},
      {"BEARER k1", std::nullopt},  {"Bearer", std::nullopt}, {"Bearer ", ""},
      {"Token k1", std::nullopt},   {"Bearer  k1", " k1"},    {"bearerk1xx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.auth), c.token) << c.auth.value_or("<none>");
}

TEST(FindProfile, FirstExactMatchInListOrder) {
  // p2 and p2-dup share a key to show that the earlier entry wins. The key "k" is a prefix of the
  // others, so finding the fourth entry proves that whole keys are compared. Checking addresses
  // shows that the result points into the vector and is not a copy.
  const std::vector<config::ApiKeyProfile> profiles = {
      {"p1", "k1", {}}, {"p2", "k2", {}}, {"p2-dup", "k2", {}}, {"short", "k", {}}};
  EXPECT_EQ(find_profile(profiles, std::string("k1")), &profiles[0]);
  EXPECT_EQ(find_profile(profiles, std::string("k2")), &profiles[1]);
  EXPECT_EQ(find_profile(profiles, std::string("k")), &profiles[3]);
  EXPECT_EQ(find_profile(profiles, std::string("K1")), nullptr);
  EXPECT_EQ(find_profile(profiles, std::string("k1 ")), nullptr);
  EXPECT_EQ(find_profile(profiles, std::string("")), nullptr);
  EXPECT_EQ(find_profile(profiles, std::nullopt), nullptr);
}

TEST(Caller, CredentialAndProfileFromTheHeaders) {
  const std::vector<config::ApiKeyProfile> profiles = {{"p1", "k1", {}}};
  const Caller known = Caller::from({{"authorization", "Bearer k1"}}, profiles);
  EXPECT_EQ(known.client_auth, "Bearer k1");
  EXPECT_EQ(known.profile, &profiles[0]);
  EXPECT_EQ(known.profile_name(), "p1");
  // A scheme other than bearer selects no profile, even though k1 is a known key, but the value is
  // still kept as client_auth.
  const Caller unknown = Caller::from({{"authorization", "Token k1"}}, profiles);
  EXPECT_EQ(unknown.client_auth, "Token k1");
  EXPECT_EQ(unknown.profile, nullptr);
  EXPECT_EQ(unknown.profile_name(), std::nullopt);
  // The key as Anthropic clients give it selects the profile too, and is kept to pass on.
  const Caller by_header =
      Caller::from({{"x-api-key", "k1"}, {"anthropic-version", "v"}}, profiles);
  EXPECT_EQ(by_header.profile, &profiles[0]);
  EXPECT_EQ(by_header.api_key, "k1");
  EXPECT_EQ(by_header.anthropic_version, "v");
  EXPECT_EQ(by_header.client_auth, std::nullopt);
  EXPECT_EQ(Caller::from({{"x-api-key", "k2"}}, profiles).profile, nullptr);
}

TEST(ConstantTimeEqual, MatchesPlainEquality) {
  // The samples include a difference in the last byte (abc, abd), strings that are prefixes of
  // others, a repeated pattern, the empty string and a byte above 0x7f. The nested loops try each
  // pair in both orders and each sample against itself.
  const char* samples[] = {"", "a", "ab", "abc", "abd", "b", "abcabc", "\xff"};
  for (const char* a : samples) {
    for (const char* b : samples) {
      EXPECT_EQ(constant_time_equal(a, b), std::string_view(a) == std::string_view(b))
          << '"' << a << "\" vs \"" << b << '"';
    }
  }
}

TEST(Bypass, OnlyTheWordTrueInAnyCase) {
  struct Case {
    const char* value;
    bool bypass;
  };
  // The value is compared without trimming, so a space on either side makes it false, as does the
  // shortened "tru".
  const Case cases[] = {{"true", true}, {"TRUE", true},   {"tRuE", true},   {"1", false},
                        {"yes", false}, {"true ", false}, {" true", false}, {"false", false},
                        {"", false},    {"tru", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(bypass_requested({{"x-velmoran-bypass", c.value}}), c.bypass) << c.value;
  }
  // A request without the header must not bypass.
  EXPECT_FALSE(bypass_requested({}));
}

}  // namespace
}  // namespace velmoran::proxy
