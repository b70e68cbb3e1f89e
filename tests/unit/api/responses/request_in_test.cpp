#include <gtest/gtest.h>

#include <string>

#include "api/responses/responses.hpp"

namespace velmoran::api::responses {
namespace {

ChatTranslation translate_ok(std::string_view body) {
  auto r = to_chat(body);
  EXPECT_TRUE(r.ok()) << body << "\n -> " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : ChatTranslation{};
}

struct Case {
  const char* name;
  std::string in;
  std::string out;  // the chat request, encoded
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ToChat : public testing::TestWithParam<Case> {};

TEST_P(ToChat, ChatRequest) {
  EXPECT_EQ(chat::encode_request(translate_ok(GetParam().in).request), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToChat,
    testing::Values(
        Case{"string_input", R"({"model":"m","input":"hi"})",
             R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        Case{
            "instructions_first_whatever_the_key_order",
            R"({"input":[{"role":"user","content":"q"}],"instructions":"be brief","model":"m"})",
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"q"}]})"},
        Case{
            "roles_and_parts",
            R"({"model":"m","input":[)"
            R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]},)"
            R"({"role":"system","content":"sys"},)"
            R"({"role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA","detail":"low"}]},)"
            R"({"role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]}]})",
            R"({"model":"m","messages":[{"role":"developer","content":"rules"},{"role":"system","content":"sys"},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low"}}]},)"
            R"({"role":"assistant","content":"ab"}]})"},
        // Calls join the assistant message before them; reasoning between does not separate them.
        Case{
            "calls_merge_into_the_assistant_message",
            R"({"model":"m","input":[{"role":"user","content":"go"},)"
            R"({"role":"assistant","content":[{"type":"output_text","text":"on it"}]},)"
            R"({"type":"reasoning","id":"rs_1","summary":[]},)"
            R"({"type":"function_call","call_id":"c1","name":"ls","arguments":"{\"p\":1}"},)"
            R"({"type":"function_call","call_id":"c2","name":"cat","arguments":"{}"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"a.txt"},)"
            R"({"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"x"},{"type":"input_text","text":"y"}]},)"
            R"({"type":"function_call","call_id":"c3","name":"ls","arguments":"{}"}]})",
            R"({"model":"m","messages":[{"role":"user","content":"go"},)"
            R"({"role":"assistant","content":"on it","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"p\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"cat","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"a.txt","tool_call_id":"c1"},)"
            R"({"role":"tool","content":"x\ny","tool_call_id":"c2"},)"
            R"({"role":"assistant","tool_calls":[{"id":"c3","type":"function","function":{"name":"ls","arguments":"{}"}}]}]})"},
        // Chat tool messages carry text only: images follow the run of tool messages.
        Case{
            "tool_output_images_after_the_tool_messages",
            R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"shot","arguments":"{}"},)"
            R"({"type":"function_call","call_id":"b","name":"shot","arguments":"{}"},)"
            R"({"type":"function_call_output","call_id":"a","output":[{"type":"input_image","image_url":"u1"}]},)"
            R"({"type":"function_call_output","call_id":"b","output":"done"},)"
            R"({"role":"user","content":"next"}]})",
            R"({"model":"m","messages":[{"role":"assistant","tool_calls":[)"
            R"({"id":"a","type":"function","function":{"name":"shot","arguments":"{}"}},)"
            R"({"id":"b","type":"function","function":{"name":"shot","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"","tool_call_id":"a"},{"role":"tool","content":"done","tool_call_id":"b"},)"
            R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u1"}}]},)"
            R"({"role":"user","content":"next"}]})"},
        Case{
            "custom_tool_call_and_output",
            R"({"model":"m","input":[{"type":"custom_tool_call","call_id":"p1","name":"apply_patch","input":"*** Begin Patch\n\"x\""},)"
            R"({"type":"custom_tool_call_output","call_id":"p1","output":"ok"}]})",
            R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"p1","type":"function","function":)"
            R"({"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\\\"x\\\"\"}"}}]},)"
            R"({"role":"tool","content":"ok","tool_call_id":"p1"}]})"},
        Case{
            "settings",
            R"({"model":"m","input":"q","max_output_tokens":100,"temperature":0.2,"top_p":0.9,)"
            R"("stream":true,"reasoning":{"effort":"high","summary":"auto"},)"
            R"("text":{"format":{"type":"json_schema","name":"r","schema":{"type":"object"},"strict":true},"verbosity":"low"},)"
            R"("store":false,"include":["reasoning.encrypted_content"],"metadata":{"k":"v"},"truncation":"auto",)"
            R"("user":"u","prompt_cache_key":"k1","service_tier":"auto","previous_response_id":null})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"temperature":0.2,"top_p":0.9,)"
            R"("max_tokens":100,"stream":true,"stream_options":{"include_usage":true},)"
            R"("reasoning_effort":"high",)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object"},"strict":true}},)"
            R"("verbosity":"low","user":"u","prompt_cache_key":"k1","service_tier":"auto"})"},
        Case{
            "json_object_format",
            R"({"model":"m","input":"q","text":{"format":{"type":"json_object"}}})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"response_format":{"type":"json_object"}})"},
        Case{
            "tools_and_choice",
            R"({"model":"m","input":"q","parallel_tool_calls":false,"tool_choice":{"type":"function","name":"ls"},"tools":[)"
            R"({"type":"function","name":"ls","description":"list","parameters":{"type":"object"},"strict":false},)"
            R"({"type":"web_search"},{"type":"function","name":"bare"}]})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"tools":[)"
            R"({"type":"function","function":{"name":"ls","description":"list","parameters":{"type":"object"},"strict":false}},)"
            R"({"type":"function","function":{"name":"bare"}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"ls"}},"parallel_tool_calls":false})"},
        // Chat refuses a tool choice or parallel_tool_calls without tools.
        Case{
            "only_hosted_tools",
            R"({"model":"m","input":"q","tools":[{"type":"web_search_preview"}],"tool_choice":"required","parallel_tool_calls":true})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}]})"},
        Case{
            "custom_tool_becomes_a_function_of_one_string",
            R"({"model":"m","input":"q","tool_choice":"auto","tools":[{"type":"custom","name":"apply_patch","description":"Edit files.",)"
            R"("format":{"type":"grammar","syntax":"lark","definition":"start: \"x\""}}]})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":)"
            R"({"name":"apply_patch","description":"Edit files.","parameters":{"type":"object","properties":)"
            R"({"input":{"type":"string","description":"The tool's whole input, as free-form text in this lark grammar:\nstart: \"x\""}},)"
            R"("required":["input"],"additionalProperties":false}}}],"tool_choice":"auto"})"},
        // Reasoning the service itself returned is referenced by "rs_" ids: left out like all
        // reasoning.
        Case{
            "reasoning_references_dropped",
            R"({"model":"m","input":[{"type":"item_reference","id":"rs_abc"},{"role":"user","content":"q"}]})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}]})"},
        // Chat has no namespaces: their functions go under "<namespace>__<name>", both ways.
        Case{
            "namespaced_tools_and_calls",
            R"({"model":"m","input":[{"type":"function_call","call_id":"c","namespace":"goals","name":"create_goal","arguments":"{}"}],)"
            R"("tools":[{"type":"namespace","name":"goals","description":"g","tools":[{"type":"function","name":"create_goal",)"
            R"("description":"d","parameters":{}},{"type":"custom","name":"note"}]}]})",
            R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":)"
            R"({"name":"goals__create_goal","arguments":"{}"}}]}],"tools":[{"type":"function","function":{"name":"goals__create_goal",)"
            R"("description":"d","parameters":{}}},{"type":"function","function":{"name":"goals__note","parameters":)"
            R"({"type":"object","properties":{"input":{"type":"string","description":"The tool's whole input, as free-form text."}},)"
            R"("required":["input"],"additionalProperties":false}}}]})"},
        // Codex states some context as the output of a call that never was: chat gets the call.
        Case{
            "output_without_a_call",
            R"({"model":"m","input":[{"role":"user","content":"q"},)"
            R"({"type":"function_call_output","name":"goal_objective","namespace":"agent","output":"ship it"}]})",
            R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"assistant","tool_calls":[)"
            R"({"id":"call_agent__goal_objective_1","type":"function","function":{"name":"agent__goal_objective","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"ship it","tool_call_id":"call_agent__goal_objective_1"}]})"},
        Case{
            "input_file_data",
            R"({"model":"m","input":[{"role":"user","content":[{"type":"input_file","filename":"a.pdf","file_data":"data:application/pdf;base64,AA"}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,AA"}}]}]})"},
        // Chat refuses a repeated key: a setting given twice goes out once, with its last value.
        Case{
            "repeated_settings_last_wins",
            R"({"model":"m","input":"q","service_tier":"flex","user":"a","service_tier":"auto",)"
            R"("reasoning":{"effort":"low"},"reasoning":{"effort":"high"},"user":"b"})",
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"service_tier":"auto","user":"b",)"
            R"("reasoning_effort":"high"})"}),
    [](const auto& info) { return info.param.name; });

TEST(ToChat, ContextNamesCustomToolsAndWhatWasLeftOut) {
  const auto t = translate_ok(
      R"({"model":"gpt-x","input":[{"type":"web_search_call","id":"ws","status":"completed"},)"
      R"({"role":"user","content":"q"},{"type":"web_search_call","id":"ws2"}],)"
      R"("tools":[{"type":"custom","name":"apply_patch"},{"type":"web_search"},{"type":"local_shell"},{"type":"web_search"}],)"
      R"("include":[],"frobnicate":1})");
  EXPECT_EQ(t.context.model, "gpt-x");
  EXPECT_EQ(t.context.custom_tools, std::vector<std::string>{"apply_patch"});
  EXPECT_EQ(t.context.left_out,
            (std::vector<std::string>{"parameter frobnicate", "item web_search_call",
                                      "tool web_search", "tool local_shell"}));
  EXPECT_TRUE(t.context.is_custom_tool("apply_patch"));
  EXPECT_FALSE(t.context.is_custom_tool("ls"));
  EXPECT_EQ(t.context.id.size(), 24u);
  EXPECT_NE(t.context.id, translate_ok(R"({"model":"m","input":"q"})").context.id);
}

TEST(ToChat, NamespacedNamesSplitBack) {
  const auto t = translate_ok(
      R"({"model":"m","input":"q","tools":[{"type":"namespace","name":"multi_agent","tools":[)"
      R"({"type":"function","name":"spawn_agent"},{"type":"custom","name":"note"}]},{"type":"function","name":"x__y"}]})");
  EXPECT_EQ(t.context.split_name("multi_agent__spawn_agent"),
            (std::pair<std::string_view, std::string_view>{"multi_agent", "spawn_agent"}));
  EXPECT_EQ(t.context.split_name("x__y"),
            (std::pair<std::string_view, std::string_view>{"", "x__y"}));
  EXPECT_TRUE(t.context.is_custom_tool("multi_agent__note"));
}

TEST(ToChat, EchoCarriesTheRequestSettings) {
  const auto t = translate_ok(
      R"({"model":"m","input":"q","instructions":"be \"brief\"","max_output_tokens":9,"temperature":0.5,)"
      R"("tools":[{"type":"function","name":"f"}],"tool_choice":"required","metadata":{"a":"b"}})");
  EXPECT_EQ(
      t.context.echo,
      R"("instructions":"be \"brief\"","max_output_tokens":9,"parallel_tool_calls":true,)"
      R"("previous_response_id":null,"reasoning":{"effort":null,"summary":null},"store":false,)"
      R"("temperature":0.5,"text":{"format":{"type":"text"}},"tool_choice":"required",)"
      R"("tools":[{"type":"function","name":"f"}],"top_p":1,"truncation":"disabled","user":null,)"
      R"("metadata":{"a":"b"})");
}

struct ErrorCase {
  const char* name;
  std::string in;
  std::string param;
  std::string code;
  std::string message_part;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ToChatError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ToChatError, Refused) {
  const auto r = to_chat(GetParam().in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 400u);
  EXPECT_EQ(r.error().param, GetParam().param);
  EXPECT_EQ(r.error().code, GetParam().code);
  EXPECT_NE(r.error().message.find(GetParam().message_part), std::string::npos)
      << r.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToChatError,
    testing::Values(
        ErrorCase{"not_json", R"({"model":)", "", "", "could not parse the JSON body"},
        ErrorCase{"not_an_object", R"([1])", "", "invalid_type", "must be a JSON object"},
        ErrorCase{"no_model", R"({"input":"q"})", "model", "missing_required_parameter",
                  "Missing required parameter: 'model'."},
        ErrorCase{"no_input", R"({"model":"m"})", "input", "missing_required_parameter", "'input'"},
        ErrorCase{"previous_response_id",
                  R"({"model":"m","input":"q","previous_response_id":"resp_1"})",
                  "previous_response_id", "unsupported_parameter", "keeps no responses"},
        ErrorCase{"conversation", R"({"model":"m","input":"q","conversation":"conv_1"})",
                  "conversation", "unsupported_parameter", "keeps no conversations"},
        ErrorCase{"background", R"({"model":"m","input":"q","background":true})", "background",
                  "unsupported_parameter", "Background"},
        ErrorCase{
            "item_reference",
            R"({"model":"m","input":[{"role":"user","content":"q"},{"type":"item_reference","id":"msg_1"}]})",
            "input[1]", "unsupported_parameter", "'msg_1' cannot be found"},
        ErrorCase{
            "image_file_id",
            R"({"model":"m","input":[{"role":"user","content":[{"type":"input_image","file_id":"file-1"}]}]})",
            "input[0].content[0].file_id", "unsupported_parameter", "no file storage"},
        ErrorCase{"bad_content_type", R"({"model":"m","input":[{"role":"user","content":7}]})",
                  "input[0].content", "invalid_type",
                  "Invalid type for 'input[0].content': expected a string or an array, but got an "
                  "integer instead."},
        ErrorCase{"bad_role", R"({"model":"m","input":[{"role":"boss","content":"q"}]})",
                  "input[0].role", "invalid_value", "'boss'"},
        ErrorCase{"call_without_id",
                  R"({"model":"m","input":[{"type":"function_call","name":"f","arguments":"{}"}]})",
                  "input[0].call_id", "missing_required_parameter", "'input[0].call_id'"},
        ErrorCase{"unknown_part",
                  R"({"model":"m","input":[{"role":"user","content":[{"type":"input_video"}]}]})",
                  "input[0].content[0].type", "invalid_value", "'input_video'"},
        ErrorCase{"bad_temperature", R"({"model":"m","input":"q","temperature":"hot"})",
                  "temperature", "invalid_type", "expected a number, but got a string"},
        ErrorCase{"bad_tool", R"({"model":"m","input":"q","tools":[{"type":"function"}]})",
                  "tools[0].name", "missing_required_parameter", "'tools[0].name'"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmoran::api::responses
