/*
 * Exercises the translation between the API a client speaks and the one an upstream speaks. An
 * Exchange stands for the client's side: encode produces the outgoing request, answer converts a
 * whole response, error shapes a refusal, and stream supplies a codec for a streamed reply. A
 * codec is fed the chunks in order, replacing each with its output, and finish comes last to
 * return what remains. When both sides speak the same API, the tests expect the original bytes
 * back.
 */
#include "proxy/exchange.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::proxy {
namespace {

using config::Api;

// x_unknown has no counterpart in small_request, so finding it in the encoded body proves that the
// received bytes were sent and not a fresh encoding.
constexpr std::string_view kMessagesBody =
    R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}],"x_unknown":1})";

const std::string kChatAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// The text arrives as "he" and "llo", the finish reason comes with the second part, and the usage
// follows in an event with no choices. A codec must therefore keep reading after the finish reason
// to learn the token counts.
const std::string kChatStream =
    "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":"
    "\"assistant\",\"content\":\"he\"}}]}\n\n"
    "data: "
    "{\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"llo\"},"
    "\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":3,"
    "\"completion_tokens\":2}}\n\n"
    "data: [DONE]\n\n";

// The parsed counterpart of kMessagesBody. The role is left at its default, which the Chat
// encoding is expected to write as "user".
chat::ChatCompletionRequest small_request() {
  chat::ChatCompletionRequest r;
  r.model = "m";
  r.messages.resize(1);
  r.messages[0].content.value = std::string("hi");
  r.max_tokens = 10;
  return r;
}

TEST(Exchange, TheSameApiGoesOutAsReceivedAndComesBackUnchanged) {
  const auto ex = Exchange::messages(kMessagesBody);
  EXPECT_EQ(ex.encode(Api::Messages, small_request()), kMessagesBody);
  // Another API gets the request in its own form.
  EXPECT_NE(ex.encode(Api::Chat, small_request()).find("\"messages\":[{\"role\":\"user\""),
            std::string::npos);
  const std::string answer = R"({"id":"msg_1","type":"message","content":[]})";
  EXPECT_EQ(ex.answer(Api::Messages, 200, answer).body, answer);
  // Chat is relayed as it is, whatever the status.
  EXPECT_EQ(Exchange::chat().answer(Api::Chat, 500, "not json").body, "not json");
}

TEST(Exchange, AnswersAndErrorsComeBackInTheClientsApi) {
  const auto messages = Exchange::messages(kMessagesBody);
  // The Chat finish reason "stop" has to come back as the Messages stop reason "end_turn".
  const auto ok = messages.answer(Api::Chat, 200, kChatAnswer);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_NE(ok.body.find("\"type\":\"message\""), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find("\"stop_reason\":\"end_turn\""), std::string::npos) << ok.body;

  struct Case {
    const char* name;
    Exchange exchange;
    Api target;
    unsigned status;
    std::string body;
    std::string want;  // a fragment of the client's error body
  };
  // The last body is valid JSON but an array, so it cannot be read as an answer even though the
  // upstream reported 200.
  const Case cases[] = {
      {"chat error to a Messages client", messages, Api::Chat, 429,
       R"({"error":{"message":"slow down"}})",
       R"("type":"rate_limit_error","message":"slow down")"},
      {"Messages error to a chat client", Exchange::chat(), Api::Messages, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})",
       R"({"error":{"message":"bad")"},
      {"Messages error to a Responses client", Exchange::responses("{}", {}), Api::Messages, 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"no key"}})",
       R"("message":"no key")"},
      {"an answer that cannot be read is the upstream's fault", messages, Api::Responses, 200, "[]",
       R"({"type":"error","error":{"type":"api_error")"},
  };
  for (const auto& c : cases) {
    const auto r = c.exchange.answer(c.target, c.status, c.body);
    // Only the last case targets Responses. Its 200 cannot be passed on as a success and becomes
    // 502, while the error cases keep the upstream's status, so a 429 still reaches the client as
    // 429.
    EXPECT_EQ(r.status, c.target == Api::Responses ? 502u : c.status) << c.name;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
  }
  // velmoran's own refusal in the client's shape.
  const auto denied = messages.error(Error::unauthorized("Invalid or missing API key"));
  EXPECT_EQ(denied.status, 401u);
  // A refusal that will not change is not worth the clients' minutes of retries.
  const std::string* retry = front::find_header(denied.headers, "x-should-retry");
  // An ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(*retry, "false");
  EXPECT_NE(denied.body.find(R"("type":"authentication_error")"), std::string::npos);
}

// Feeds `stream` split at every `step` bytes, then ends it.
std::string run(StreamCodec& codec, std::string_view stream, std::size_t step) {
  std::string out;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    // feed overwrites its argument with the translated bytes, so each piece is copied out of the
    // view first. substr shortens the last piece when the length is not a multiple of step.
    std::string chunk(stream.substr(i, step));
    codec.feed(chunk);
    out += chunk;
  }
  return out + codec.finish();
}

TEST(Exchange, StreamsAreTranslatedAsTheyArriveAndABreakIsNeverAFinish) {
  // Step 1 cuts inside keys and line ends, 7 cuts events at uneven places, and 4096 delivers the
  // whole stream at once. The same expectations for each size show that partial events are held
  // until they are complete.
  for (std::size_t step : {1u, 7u, 4096u}) {
    auto codec = Exchange::messages(kMessagesBody).stream(Api::Chat);
    ASSERT_NE(codec, nullptr);
    const std::string out = run(*codec, kChatStream, step);
    EXPECT_NE(out.find("event: message_start"), std::string::npos) << step;
    // Finding "he" on its own shows that the two parts were not joined into one before being sent.
    EXPECT_NE(out.find("\"text\":\"he\""), std::string::npos) << step;
    EXPECT_NE(out.find("event: message_stop"), std::string::npos) << step;
    EXPECT_EQ(out.find("event: error"), std::string::npos) << step;
    // Read after run has called finish, when the usage event has gone through.
    EXPECT_EQ(codec->usage().prompt_tokens, 3u);
    EXPECT_EQ(codec->usage().completion_tokens, 2u);
  }
  // Cut before the finish reason: the client's stream ends with its API's error event.
  auto cut = Exchange::messages(kMessagesBody).stream(Api::Chat);
  // Searching from offset 10 passes the "data:" at the very start and finds the second event, so
  // only the first one is kept: it carries "he" but no finish reason.
  const std::string out = run(*cut, kChatStream.substr(0, kChatStream.find("data:", 10)), 5);
  EXPECT_NE(out.find("event: error"), std::string::npos) << out;
  EXPECT_EQ(out.find("event: message_stop"), std::string::npos) << out;

  // Responses through Messages: two translations in a row.
  auto chained = Exchange::responses("{}", {}).stream(Api::Chat);
  const std::string responses = run(*chained, kChatStream, 3);
  EXPECT_NE(responses.find("response.output_text.delta"), std::string::npos);
  EXPECT_NE(responses.find("response.completed"), std::string::npos);
}

TEST(Exchange, TheSameApiStreamIsRelayedByteForByteWhileItsUsageIsRead) {
  // A null codec means there is nothing to translate, so a caller has to test the pointer before
  // feeding it.
  EXPECT_EQ(Exchange::chat().stream(Api::Chat), nullptr);  // the chat tap reads its own usage
  // Output tokens are reported twice, first 1 and then 4. The later figure replaces the earlier
  // one, so the expected count is 4 and not 5; the 7 input tokens appear only in the first event.
  const std::string messages_stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"usage\":{\"input_tokens\":7,\"output_tokens\":1}}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\"},\"usage\":{\"output_tokens\":4}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  auto codec = Exchange::messages(kMessagesBody).stream(Api::Messages);
  ASSERT_NE(codec, nullptr);
  // Pieces of 11 bytes split the events, yet the joined output must equal the input, so reading
  // the usage may not delay or alter a byte of the final text.
  EXPECT_EQ(run(*codec, messages_stream, 11), messages_stream);
  EXPECT_EQ(codec->usage().prompt_tokens, 7u);
  EXPECT_EQ(codec->usage().completion_tokens, 4u);
}

}  // namespace
}  // namespace velmoran::proxy
