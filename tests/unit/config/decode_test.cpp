// YAML text to Config: defaults, partial sections, unknown keys, merge keys and decoding errors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/config.hpp"

namespace velmoran::config {
namespace {

Config decode_ok(const std::string& yaml) {
  auto r = Config::from_yaml(yaml);
  EXPECT_TRUE(r.ok()) << yaml << "\n-> " << (r.ok() ? "" : r.error().text);
  return r.ok() ? r.value() : Config{};
}

struct DecodeCase {
  const char* name;
  std::string yaml;
  // Turns the defaults into the expected record, so every key the case does not touch is checked
  // to keep its default.
  std::function<void(Config&)> expect;
};

class DecodeValues : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeValues, YieldsExpectedRecord) {
  Config expected;
  GetParam().expect(expected);
  EXPECT_EQ(decode_ok(GetParam().yaml), expected);
}

const DecodeCase kDecodeCases[] = {
    {"EmptyMapping", "{}", [](Config&) {}},
    {"EmptyText", "", [](Config&) {}},
    {"OnlyComments", "# nothing here\n\n# at all\n", [](Config&) {}},
    {"ToolExecutionOnlyEnabled", "tool_execution:\n  enabled: false\n",
     [](Config& c) { c.tool_execution.enabled = false; }},
    {"RoutingOnlyThreshold", "routing:\n  confidence_threshold: 0.5\n",
     [](Config& c) { c.routing.confidence_threshold = 0.5f; }},
    {"UnknownKeysAtTopAndInServer",
     "colour: [1, {a: b}]\nserver:\n  shiny: {x: 1}\n  bind: \"0.0.0.0:9\"\n",
     [](Config& c) { c.server.bind = "0.0.0.0:9"; }},
    {"UpstreamWithoutModelsAndUnknownKey",
     "upstreams:\n  - name: A\n    url: https://a/v1\n    region: eu\n",
     [](Config& c) {
       c.upstreams = {{"A", "https://a/v1", std::nullopt, std::nullopt, {}}};
     }},
    {"UpstreamAllKeys",
     "upstreams:\n  - {name: A, url: u, api_key: k, user_agent: ua, models: [m1, m2]}\n",
     [](Config& c) {
       c.upstreams = {{"A", "u", "k", "ua", {"m1", "m2"}}};
     }},
    {"ProfileWithUnknownKey", "api_key_profiles:\n  - {name: p, key: k, chain: [A, B], note: hi}\n",
     [](Config& c) {
       c.api_key_profiles = {{"p", "k", {"A", "B"}}};
     }},
    {"EveryScalarKind",
     "llm:\n  max_context: 0x10\n  top_k: 0o17\n  temperature: -2\n  top_p: .5e1\n"
     "  repeat_penalty: +1.\n  model: 7\nserver:\n  sanitize_tools: True\n"
     "text_compression:\n  include_file_sizes: FALSE\n  max_diff_hunks: 18446744073709551615\n",
     [](Config& c) {
       c.llm.max_context = 16;
       c.llm.top_k = 15;
       c.llm.temperature = -2.0f;
       c.llm.top_p = 5.0f;
       c.llm.repeat_penalty = 1.0f;
       c.llm.model = "7";  // a number where text is expected is read as its text
       c.server.sanitize_tools = true;
       c.text_compression.include_file_sizes = false;
       c.text_compression.max_diff_hunks = 18446744073709551615ull;
     }},
    {"NarrowIntegersAtTheirLimits",
     "image_pipeline:\n  jpeg_quality: 255\n  max_dimension: 4294967295\n",
     [](Config& c) {
       c.image_pipeline.jpeg_quality = 255;
       c.image_pipeline.max_dimension = 4294967295u;
     }},
    {"ShutdownGrace", "server:\n  shutdown_grace_secs: 5\n",
     [](Config& c) { c.server.shutdown_grace_secs = 5; }},
    {"ShutdownGraceZero", "server: {shutdown_grace_secs: 0}",
     [](Config& c) { c.server.shutdown_grace_secs = 0; }},
    {"LogFilePresent", "logging:\n  file: velmoran.log\n",
     [](Config& c) { c.logging.file = "velmoran.log"; }},
    {"LogFileNullIsAbsent", "logging:\n  file: ~\n  level: debug\n",
     [](Config& c) { c.logging.level = "debug"; }},
    {"ListReplacedNotAppended", "routing:\n  fast_local_intents: [shell]\n",
     [](Config& c) { c.routing.fast_local_intents = {"shell"}; }},
    {"MergeMappingExplicitKeyWins",
     "base: &base {bind: \"0.0.0.0:1\", upstream_timeout_secs: 5}\n"
     "server:\n  bind: \"0.0.0.0:2\"\n  <<: *base\n",
     [](Config& c) {
       c.server.bind = "0.0.0.0:2";
       c.server.upstream_timeout_secs = 5;
     }},
    {"MergeSequenceEarlierWins",
     "a: &a {bind: from-a}\nb: &b {bind: from-b, sanitize_tools: true}\n"
     "server:\n  <<: [*a, *b]\n",
     [](Config& c) {
       c.server.bind = "from-a";
       c.server.sanitize_tools = true;
     }},
    {"MergeNested",
     "a: &a {bind: from-a, upstream_timeout_secs: 1}\n"
     "b: &b {<<: *a, upstream_timeout_secs: 2}\n"
     "server: {<<: *b}\n",
     [](Config& c) {
       c.server.bind = "from-a";
       c.server.upstream_timeout_secs = 2;
     }},
    {"MergeSuppliesRequiredUpstreamKeys",
     "common: &common {url: https://u/v1, api_key: k}\n"
     "upstreams:\n  - {<<: *common, name: A}\n  - {<<: *common, name: B, api_key: other}\n",
     [](Config& c) {
       c.upstreams = {{"A", "https://u/v1", "k", std::nullopt, {}},
                      {"B", "https://u/v1", "other", std::nullopt, {}}};
     }},
    {"QuotedMergeKeyIsAnOrdinaryKey", "server:\n  \"<<\": {bind: x}\n", [](Config&) {}},
    {"AliasReusedAsSection", "x: &tc {max_diff_hunks: 3}\ntext_compression: *tc\n",
     [](Config& c) { c.text_compression.max_diff_hunks = 3; }},
};

INSTANTIATE_TEST_SUITE_P(Config, DecodeValues, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeDefaults, PartialSectionsKeepListDefaults) {
  const Config tool = decode_ok("tool_execution:\n  enabled: false\n");
  EXPECT_EQ(tool.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(tool.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  const Config routing = decode_ok("routing:\n  confidence_threshold: 0.5\n");
  EXPECT_EQ(routing.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_TRUE(routing.routing.uncertain_fallback_to_remote);
}

TEST(DecodeDefaults, FloatSpecialValues) {
  EXPECT_TRUE(
      std::isnan(decode_ok("routing: {confidence_threshold: .nan}").routing.confidence_threshold));
  EXPECT_EQ(decode_ok("cache: {similarity_threshold: -.inf}").cache.similarity_threshold,
            -INFINITY);
  // Beyond float's range saturates rather than wrapping or failing.
  EXPECT_EQ(decode_ok("cache: {similarity_threshold: 1e300}").cache.similarity_threshold, INFINITY);
  EXPECT_EQ(decode_ok("cache: {similarity_threshold: 1e-400}").cache.similarity_threshold, 0.0f);
}

// Both API keys read the same names; each key left out is chat.
struct ApiCase {
  const char* name;
  const char* value;  // nullptr: the keys are left out
  Api expected;
};

void PrintTo(const ApiCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeApi : public ::testing::TestWithParam<ApiCase> {};

TEST_P(DecodeApi, ServerAndUpstreamKeys) {
  const auto& c = GetParam();
  const std::string value = c.value == nullptr ? "" : c.value;
  const Config config = decode_ok(
      "server:\n  upstream_url: u\n" + (value.empty() ? "" : "  upstream_api: " + value + "\n") +
      "upstreams:\n  - name: A\n    url: a\n" + (value.empty() ? "" : "    api: " + value + "\n"));
  EXPECT_EQ(api_name(config.server.upstream_api), api_name(c.expected));
  ASSERT_EQ(config.upstreams.size(), 1u);
  EXPECT_EQ(api_name(config.upstreams[0].api), api_name(c.expected));
}

const ApiCase kApiCases[] = {
    {"Chat", "chat", Api::Chat},
    {"Messages", "messages", Api::Messages},
    {"Responses", "responses", Api::Responses},
    {"Quoted", "\"messages\"", Api::Messages},
    {"LeftOut", nullptr, Api::Chat},
};

INSTANTIATE_TEST_SUITE_P(Config, DecodeApi, ::testing::ValuesIn(kApiCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string message;  // the whole Parse text, or a part of it when `exact` is false
  bool exact = true;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, FailsWithParseError) {
  const auto& c = GetParam();
  auto r = Config::from_yaml(c.yaml);
  ASSERT_FALSE(r.ok()) << c.yaml;
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
  if (c.exact) {
    EXPECT_EQ(r.error().text, c.message);
  } else {
    EXPECT_NE(r.error().text.find(c.message), std::string::npos) << r.error().text;
  }
}

const ErrorCase kErrorCases[] = {
    {"DuplicateInSection", "server:\n  bind: a\n  bind: b\n",
     "server: duplicate field `bind` at line 3 column 3"},
    {"DuplicateSection", "llm: {}\nllm: {}\n", "duplicate field `llm` at line 2 column 1"},
    {"DuplicateInUpstream", "upstreams:\n  - {name: A, url: u, name: B}\n",
     "upstreams[0]: duplicate field `name` at line 2 column 23"},
    {"MissingUrl", "upstreams:\n  - name: A\n",
     "upstreams[0]: missing field `url` at line 2 column 5"},
    {"MissingName", "upstreams:\n  - {url: u}\n", "missing field `name`", false},
    {"MissingChain", "api_key_profiles:\n  - {name: p, key: k}\n", "missing field `chain`", false},
    {"MissingKey", "api_key_profiles:\n  - {name: p, chain: []}\n", "missing field `key`", false},
    {"U8Overflow", "image_pipeline:\n  jpeg_quality: 300\n",
     "image_pipeline.jpeg_quality: invalid value: integer `300`, expected u8 at line 2 column 17"},
    {"U32Overflow", "image_pipeline: {max_dimension: 4294967296}",
     "invalid value: integer `4294967296`, expected u32", false},
    {"U64Overflow", "llm: {max_context: 18446744073709551616}",
     "invalid value: integer `18446744073709551616`, expected u64", false},
    {"NegativeU64", "server:\n  upstream_timeout_secs: -5\n",
     "server.upstream_timeout_secs: invalid value: integer `-5`, expected u64 at line 2 column 26"},
    {"NegativeShutdownGrace", "server: {shutdown_grace_secs: -1}",
     "server.shutdown_grace_secs: invalid value: integer `-1`, expected u64 at line 1 column 31"},
    {"TextForShutdownGrace", "server: {shutdown_grace_secs: soon}",
     "server.shutdown_grace_secs: invalid type: string \"soon\", expected u64", false},
    {"QuotedNumberForU64", "text_compression: {max_diff_hunks: \"10\"}",
     "text_compression.max_diff_hunks: invalid type: string \"10\", expected u64 at line 1 "
     "column 36"},
    {"FloatForU64", "llm: {max_context: 1.5}", "invalid type: floating point `1.5`, expected u64",
     false},
    {"BoolForU32", "llm: {top_k: true}", "invalid type: boolean `true`, expected u32", false},
    {"Yaml11BoolRejected", "cache: {enabled: yes}",
     "cache.enabled: invalid type: string \"yes\", expected a boolean", false},
    {"StringForFloat", "routing: {confidence_threshold: high}",
     "invalid type: string \"high\", expected f32", false},
    {"NullForNumber", "cache: {ttl_minutes: ~}", "invalid type: unit value, expected u64", false},
    {"MapForString", "server: {bind: {a: 1}}", "server.bind: invalid type: map, expected a string",
     false},
    {"SequenceForSection", "server: [1]",
     "server: invalid type: sequence, expected struct ServerConfig", false},
    {"NullSection", "server:\n", "server: invalid type: unit value, expected struct ServerConfig",
     false},
    {"ScalarForList", "routing: {fast_local_intents: SHELL}",
     "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence", false},
    {"BadListElement", "tool_execution: {allowed_commands: [ls, [x]]}",
     "tool_execution.allowed_commands[1]: invalid type: sequence, expected a string", false},
    {"BadUpstreamElement", "upstreams: [5]",
     "upstreams[0]: invalid type: integer `5`, expected struct UpstreamConfig", false},
    {"UnknownUpstreamApi", "upstreams:\n  - {name: A, url: u, api: anthropic}\n",
     "upstreams[0].api: unknown variant `anthropic`, expected one of `chat`, `messages`, "
     "`responses` at line 2 column 28"},
    {"ServerApiIsCaseSensitive", "server:\n  upstream_api: Chat\n",
     "server.upstream_api: unknown variant `Chat`, expected one of `chat`, `messages`, "
     "`responses` at line 2 column 17"},
    {"SequenceForUpstreamApi", "upstreams: [{name: A, url: u, api: [chat]}]",
     "upstreams[0].api: invalid type: sequence, expected one of `chat`, `messages`, `responses`",
     false},
    {"NullForServerApi", "server: {upstream_api: ~}",
     "server.upstream_api: invalid type: unit value, expected one of `chat`, `messages`, "
     "`responses`",
     false},
    {"TopLevelSequence", "- a\n- b\n",
     "invalid type: sequence, expected struct Config at line 1 column 1"},
    {"TopLevelScalar", "hello",
     "invalid type: string \"hello\", expected struct Config at line 1 column 1"},
    {"SecondDocument", "server: {bind: a}\n---\nserver: {bind: b}\n",
     "deserializing from YAML containing more than one document is not supported"},
    {"EmptySecondDocument", "---\nllm: {}\n...\n---\n",
     "deserializing from YAML containing more than one document is not supported"},
    {"BrokenSecondDocument", "llm: {}\n...\nserver: [garbage\n", "end of sequence flow not found",
     false},
    // yaml-cpp alone would hand out empty documents for these forever.
    {"StrayComma", ",", "unexpected `,` at line 1 column 1"},
    {"StrayCommaAfterComments", "# settings\n\n  ,\n", "unexpected `,` at line 3 column 3"},
    {"StrayCommaBeforeAMapping", ",\nserver: {}\n", "unexpected `,` at line 1 column 1"},
    {"SyntaxError", "server: [1\n", "end of sequence flow not found", false},
    {"SyntaxErrorHasPosition", "server:\n  bind: a: b\n", "illegal map value at line 2 column 10"},
    {"MergeOfScalar", "server:\n  <<: 5\n",
     "server: invalid type: integer `5`, expected a mapping or a sequence of mappings to merge",
     false},
    {"MergeSequenceOfScalar", "server: {<<: [x]}",
     "invalid type: string \"x\", expected a mapping to merge", false},
    {"MergedKeyStillTypeChecked", "a: &a {upstream_timeout_secs: soon}\nserver: {<<: *a}\n",
     "server.upstream_timeout_secs: invalid type: string \"soon\", expected u64", false},
    {"RepeatedKeyInsideMergedMapping", "a: &a {bind: x, bind: y}\nserver: {<<: *a}\n",
     "duplicate field `bind`", false},
};

INSTANTIATE_TEST_SUITE_P(Config, DecodeErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeDocuments, OneDocumentMayCarryItsMarkers) {
  auto r = Config::from_yaml("---\nserver: {upstream_timeout_secs: 7}\n...\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().server.upstream_timeout_secs, 7U);
}

std::string nested_sequences(int levels) {
  return "deep: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

TEST(DecodeNesting, ModerateNestingUnderUnknownKeyIsSkipped) {
  EXPECT_TRUE(Config::from_yaml(nested_sequences(60)).ok());
}

TEST(DecodeNesting, DeepNestingFailsCleanly) {
  for (int levels : {100, 5000}) {
    auto r = Config::from_yaml(nested_sequences(levels));
    ASSERT_FALSE(r.ok()) << levels;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
  }
  auto r = Config::from_yaml(nested_sequences(100));
  EXPECT_NE(r.error().text.find("recursion limit exceeded"), std::string::npos) << r.error().text;
}

TEST(DecodeNesting, CyclicAliasFailsCleanly) {
  for (const char* yaml : {"a: &x [1, *x]\n", "a: &x {b: *x}\n", "server: &s {<<: *s}\n"}) {
    auto r = Config::from_yaml(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
    EXPECT_NE(r.error().text.find("recursion limit exceeded"), std::string::npos) << r.error().text;
  }
}

TEST(DecodeNesting, ExponentialAliasFanOutIsRefused) {
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", " : "") + prev;
    yaml += "]\n";
  }
  auto r = Config::from_yaml(yaml);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find(
                "node limit exceeded: more than 100000 nodes, counting each alias expansion"),
            std::string::npos)
      << r.error().text;
}

}  // namespace
}  // namespace velmoran::config
