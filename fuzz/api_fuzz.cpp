// The Messages and Responses adapters fed arbitrary bytes as a request, as an answer and as a
// stream cut into pieces. A request either is refused or becomes a chat request that encodes and
// decodes again; a stream's translation does not depend on how it was cut, and a stream that did
// not reach its clean end is never translated into one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/messages/messages.hpp"
#include "api/responses/responses.hpp"
#include "chat/types.hpp"
#include "split.hpp"

namespace {

namespace messages = velmoran::api::messages;
namespace responses = velmoran::api::responses;
namespace chat = velmoran::chat;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_chat(const chat::ChatCompletionRequest& req) {
  const std::string encoded = chat::encode_request(req);
  if (!chat::decode_request(encoded)) fail("translated request does not decode", encoded);
  (void)messages::from_chat(req);
  (void)responses::from_chat(req);
}

void requests(std::string_view body) {
  if (auto m = messages::to_chat(body)) {
    check_chat(m->request);
    (void)messages::classifier_text(m->request);
  }
  (void)messages::count_tokens(body);
  if (auto r = responses::to_chat(body)) check_chat(r->request);
}

void answers(std::string_view body) {
  (void)messages::answer_to_chat(body, 0);
  (void)messages::answer_from_chat(body);
  (void)messages::usage_of(body);
  (void)responses::answer_to_chat(body);
  responses::Context ctx;
  ctx.id = "f";
  (void)responses::answer_from_chat(body, ctx);
  (void)responses::usage_of(body);
  (void)messages::error_from_chat(400, body);
  (void)messages::error_to_chat(400, body);
  (void)responses::error_from_chat(400, body);
}

// Feeds `pieces` to a fresh translator made by `make`, then ends the input.
template <class Make>
std::pair<std::string, bool> translate(Make make, const std::vector<std::string_view>& pieces) {
  auto t = make();
  std::string out;
  for (const auto piece : pieces) t.feed(piece, out);
  t.finish(out);
  return {out, t.complete()};
}

// Whether `line` begins a line of `out`. A JSON string escapes its line ends, so an id or a text
// the stream echoes can contain the marker but never start a line with it.
bool has_line(std::string_view out, std::string_view line) {
  for (std::size_t at = out.find(line); at != std::string_view::npos; at = out.find(line, at + 1)) {
    if (at == 0 || out[at - 1] == '\n') return true;
  }
  return false;
}

// The same output however the stream was cut; `clean` names the line only a complete stream may
// contain.
template <class Make>
void stream(Make make, const velmoran::fuzz::Split& split, std::string_view clean) {
  const auto whole = translate(make, {split.stream});
  const auto cut = translate(make, split.pieces);
  if (whole != cut) fail("translation depends on how the stream was cut", cut.first);
  if (!whole.second && has_line(whole.first, clean)) {
    fail("an incomplete stream was translated into a clean end", whole.first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bodies and chunks are strings: their views are never null, as an empty input's would be.
  if (size == 0) return 0;
  const auto split = velmoran::fuzz::split_input(data, size);
  requests(split.stream);
  answers(split.stream);
  stream([] { return messages::FromChatStream(); }, split, "event: message_stop");
  stream([] { return messages::ToChatStream(true, 0); }, split, "data: [DONE]");
  stream(
      [] {
        responses::Context ctx;
        ctx.id = "f";
        return responses::FromChatStream(ctx);
      },
      split, "event: response.completed");
  stream([] { return responses::ToChatStream(true); }, split, "data: [DONE]");
  messages::UsageTap mt;
  responses::UsageTap rt;
  for (const auto piece : split.pieces) {
    mt.feed(piece);
    rt.feed(piece);
  }
  return 0;
}
