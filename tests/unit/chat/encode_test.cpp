#include <gtest/gtest.h>

#include "chat/types.hpp"
#include "json/value.hpp"

namespace velmoran::chat {
namespace {

std::string reencode(std::string_view body) {
  auto r = decode_request(body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? encode_request(*r) : std::string();
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

class Reencode : public testing::TestWithParam<Case> {};

TEST_P(Reencode, ExactOutput) {
  EXPECT_EQ(reencode(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reencode,
    testing::Values(
        Case{"only_required", R"({ "messages" : [ ] , "model" : "m" })",
             R"({"model":"m","messages":[]})"},
        Case{
            "nulls_kept_after_declared",
            R"({"model":"m","messages":[{"role":"user","content":"x","name":null}],"temperature":null,"stop":null})",
            R"({"model":"m","messages":[{"role":"user","content":"x","name":null}],"temperature":null,"stop":null})"},
        Case{
            "content_null_or_absent",
            R"({"model":"m","messages":[{"tool_calls":[],"content":null,"role":"assistant"},{"role":"assistant"}]})",
            R"({"model":"m","messages":[{"role":"assistant","tool_calls":[],"content":null},{"role":"assistant"}]})"},
        Case{
            "unknown_keys_at_every_level",
            R"({"model":"m","messages":[{"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"t","type":"text"},)"
            R"({"type":"image_url","image_url":{"url":"u","z":1},"q":2},{"type":"input_audio","input_audio":{"data":"A"}}]},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}","y":3},"extra_content":{"k":"v"}}]}],)"
            R"("stream_options":{"include_obfuscation":false},"tools":[{"type":"function","function":{"name":"f","strict":true}},{"type":"custom","custom":{"name":"p"}}],)"
            R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto"}},"stop":"END"})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}},)"
            R"({"type":"image_url","image_url":{"url":"u","z":1},"q":2},{"type":"input_audio","input_audio":{"data":"A"}}]},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}","y":3},"extra_content":{"k":"v"}}]}],)"
            R"("stream_options":{"include_obfuscation":false},"tools":[{"type":"function","function":{"name":"f","strict":true}},{"type":"custom","custom":{"name":"p"}}],)"
            R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto"}},"stop":"END"})"},
        Case{
            "developer_and_function_roles",
            R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"function","name":"f","content":"r"}]})",
            R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"function","content":"r","name":"f"}]})"},
        Case{
            "declared_order",
            R"({"stop":["s"],"tool_choice":"auto","stream_options":{"include_usage":true},"stream":false,
                 "max_tokens":5,"top_p":0.9,"temperature":0.7,"messages":[],"model":"m"})",
            R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.9,"max_tokens":5,"stream":false,)"
            R"("stream_options":{"include_usage":true},"tool_choice":"auto","stop":["s"]})"},
        Case{"extra_after_declared",
             R"({"seed":1,"model":"m","x":{"a" : [ 1 , true ]},"messages":[]})",
             R"({"model":"m","messages":[],"seed":1,"x":{"a":[1,true]}})"},
        Case{
            "message_order_and_extra",
            R"({"model":"m","messages":[{"tool_call_id":"t","cache":{"k":"v"},"content":"c","name":"n","role":"tool"}]})",
            R"({"model":"m","messages":[{"role":"tool","content":"c","name":"n","tool_call_id":"t","cache":{"k":"v"}}]})"},
        // Numbers go out as the same doubles the client sent, not rounded to 32 bits.
        Case{"numbers_as_sent",
             R"({"model":"m","messages":[],"temperature":0.1234567891234,"top_p":1})",
             R"({"model":"m","messages":[],"temperature":0.1234567891234,"top_p":1})"},
        Case{"numbers_small_and_large",
             R"({"model":"m","messages":[],"temperature":1e-7,"top_p":3.4028235e38})",
             R"({"model":"m","messages":[],"temperature":1e-07,"top_p":3.4028235e+38})"},
        // Shortest, these would be 21-digit integers, which 64-bit integer readers refuse.
        Case{
            "numbers_beyond_the_integer_range",
            R"({"model":"m","messages":[],"temperature":-1.0e19,"top_p":444444444444444444431.95})",
            R"({"model":"m","messages":[],"temperature":-1e+19,"top_p":4.4444444444444446e+20})"},
        Case{"numbers_zero_and_negative",
             R"({"model":"m","messages":[],"temperature":0,"top_p":-2.5})",
             R"({"model":"m","messages":[],"temperature":0,"top_p":-2.5})"},
        Case{
            "parts_type_first",
            R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text"},)"
            R"({"image_url":{"detail":"high","url":"u"},"type":"image_url"},{"type":"image_url","image_url":{"url":"v"}}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
            R"({"type":"image_url","image_url":{"url":"u","detail":"high"}},{"type":"image_url","image_url":{"url":"v"}}]}]})"},
        Case{
            "tool_choice_object",
            R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})",
            R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        Case{
            "tools_and_calls",
            R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"function":{"arguments":"{}","name":"f"},"type":"function","id":"1"}]}],)"
            R"("tools":[{"function":{"parameters":{ "type" : "object" },"description":"d","name":"f"},"type":"function"}]})",
            R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}]})"},
        Case{
            "strings_escaped_non_ascii_raw",
            R"({"model":"\u00e9\u4e2d\ud83d\ude00","messages":[{"role":"user","content":"q\"\\\n\t\u0001/"}]})",
            "{\"model\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",\"messages\":[{\"role\":\"user\","
            "\"content\":"
            "\"q\\\"\\\\\\n\\t\\u0001/\"}]}"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(EncodeRequest, BuiltRecordWritesDefaultsCompactly) {
  ChatCompletionRequest r;
  r.model = "m";
  r.messages.push_back({MessageRole::System, {std::string("s")}, {}, {}, {}, {}});
  r.temperature = 0.7;
  r.max_tokens = 4294967295u;
  EXPECT_EQ(
      encode_request(r),
      R"({"model":"m","messages":[{"role":"system","content":"s"}],"temperature":0.7,"max_tokens":4294967295})");
}

TEST(EncodeRequest, AppendsToExistingBuffer) {
  ChatCompletionRequest r;
  r.model = "m";
  std::string out = "prefix";
  encode_request(r, out);
  EXPECT_EQ(out, R"(prefix{"model":"m","messages":[]})");
}

TEST(EncodeRequest, StringsEscapeLikeTheJsonWriter) {
  // Every ASCII byte alone and at each offset of a word, so the word-at-a-time scan meets it
  // everywhere.
  std::vector<std::string> samples = {"", "plain text longer than eight bytes",
                                      "\xC3\xA9\xF0\x9F\x98\x80 utf-8"};
  for (int c = 0; c < 128; ++c) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string s(20, 'x');
      s[at] = static_cast<char>(c);
      samples.push_back(s);
    }
  }
  samples.push_back(std::string("\x01\x1f\x7f\"\\\"\\", 7));
  for (const auto& s : samples) {
    ChatCompletionRequest r;
    r.model = s;
    std::string expected = R"({"model":)";
    json::write_string(s, expected);
    expected += R"(,"messages":[]})";
    ASSERT_EQ(encode_request(r), expected);
  }
}

TEST(RoundTrip, DecodeEncodeDecodeIsStable) {
  const std::string bodies[] = {
      R"({"model":"m","messages":[]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\nb"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"auto"}}],"x":[1.5e3,-0.0,1E-7]}],)"
      R"("temperature":0.3,"top_p":0.95,"max_tokens":0,"stream":true,"stream_options":{"include_usage":false},)"
      R"("stop":[],"tool_choice":"required","metadata":{"k":"\u00e9\u0000"},"n":18446744073709551615})",
      R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function",)"
      R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","content":"r","tool_call_id":"1"}],)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"","parameters":[null,{"a":{}}]}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"temperature":1e-10})",
      "{\"model\":\"\xE4\xB8\xAD\",\"messages\":[{\"role\":\"system\",\"content\":"
      "\"\\u2028\\\"\\\\\\b\\f\\r\\u001f\"}]}",
  };
  for (const auto& body : bodies) {
    auto first = decode_request(body);
    ASSERT_TRUE(first.ok()) << first.error().message;
    const std::string encoded = encode_request(*first);
    auto second = decode_request(encoded);
    ASSERT_TRUE(second.ok()) << encoded << "\n" << second.error().message;
    EXPECT_EQ(*second, *first) << encoded;
    EXPECT_EQ(encode_request(*second), encoded);
  }
}

}  // namespace
}  // namespace velmoran::chat
