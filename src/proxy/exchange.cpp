#include "proxy/exchange.hpp"

#include <variant>

#include "api/messages/messages.hpp"
#include "proxy/outbound.hpp"

namespace velmoran::proxy {

namespace messages = api::messages;
namespace responses = api::responses;
using config::Api;

namespace {

template <class U>
TokenUsage token_usage(const U& u) {
  return {u.prompt_tokens, u.completion_tokens};
}

bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

// An upstream's error body in the chat shape, which the Responses API shares.
std::string error_to_chat(Api from, unsigned status, std::string body) {
  if (from == Api::Messages) return messages::error_to_chat(status, body);
  return body;
}

// Calls `f` with the translator a side holds; an absent side (monostate) is skipped.
template <class Side, class F>
void with_translator(Side& side, F&& f) {
  std::visit(
      [&](auto& t) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(t)>, std::monostate>) f(t);
      },
      side);
}

// A translation both ways through chat: upstream events to chat chunks, chat chunks to the
// client's events; either side is absent when it is chat already.
class Translation final : public StreamCodec {
 public:
  using In = std::variant<std::monostate, messages::ToChatStream, responses::ToChatStream>;
  using Out = std::variant<std::monostate, messages::FromChatStream, responses::FromChatStream>;
  Translation(In in, Out out) : in_(std::move(in)), out_(std::move(out)) {}

  void feed(std::string& chunk) override {
    std::string out;
    to_client(to_chat(chunk), out);
    chunk = std::move(out);
  }

  std::string finish() override {
    std::string chat;
    with_translator(in_, [&](auto& in) { in.finish(chat); });
    std::string out;
    to_client(chat, out);
    with_translator(out_, [&](auto& o) { o.finish(out); });
    return out;
  }

  bool complete() const override {
    if (const auto* m = std::get_if<messages::FromChatStream>(&out_)) return m->complete();
    if (const auto* r = std::get_if<responses::FromChatStream>(&out_)) return r->complete();
    if (const auto* m = std::get_if<messages::ToChatStream>(&in_)) return m->complete();
    if (const auto* r = std::get_if<responses::ToChatStream>(&in_)) return r->complete();
    return true;
  }

  TokenUsage usage() const override {
    // The upstream's own report where it is translated, else what the chat stream said.
    if (const auto* m = std::get_if<messages::ToChatStream>(&in_)) return token_usage(m->usage());
    if (const auto* r = std::get_if<responses::ToChatStream>(&in_)) return token_usage(r->usage());
    if (const auto* m = std::get_if<messages::FromChatStream>(&out_))
      return token_usage(m->usage());
    if (const auto* r = std::get_if<responses::FromChatStream>(&out_))
      return token_usage(r->usage());
    return {};
  }

 private:
  std::string_view to_chat(const std::string& chunk) {
    if (std::holds_alternative<std::monostate>(in_)) return chunk;
    chat_.clear();
    with_translator(in_, [&](auto& in) { in.feed(chunk, chat_); });
    return chat_;
  }
  void to_client(std::string_view chat, std::string& out) {
    std::visit(
        [&](auto& o) {
          if constexpr (std::is_same_v<std::decay_t<decltype(o)>, std::monostate>) {
            out.append(chat);
          } else if (!chat.empty()) {
            o.feed(chat, out);
          }
        },
        out_);
  }

  In in_;
  Out out_;
  std::string chat_;
};

// The client's own API from the upstream: relayed unchanged while its usage is read.
template <class Tap>
class UsageRelay final : public StreamCodec {
 public:
  void feed(std::string& chunk) override { tap_.feed(chunk); }
  std::string finish() override { return {}; }
  bool complete() const override { return true; }
  TokenUsage usage() const override { return token_usage(tap_.usage()); }

 private:
  Tap tap_;
};

}  // namespace

Exchange Exchange::chat() {
  return Exchange(Api::Chat, {});
}

Exchange Exchange::messages(std::string_view body) {
  return Exchange(Api::Messages, body);
}

Exchange Exchange::responses(std::string_view body, responses::Context context) {
  Exchange e(Api::Responses, body);
  e.context_ = std::move(context);
  return e;
}

std::string Exchange::encode(Api target, const chat::ChatCompletionRequest& req) const {
  if (target == api_ && api_ != Api::Chat) return std::string(body_);
  switch (target) {
    case Api::Messages:
      return messages::from_chat(req);
    case Api::Responses:
      return responses::from_chat(req);
    case Api::Chat:
      break;
  }
  return chat::encode_request(req);
}

front::Response Exchange::error(unsigned status, std::string_view message) const {
  switch (api_) {
    case Api::Messages:
      return front::Response::json(status, messages::error_body(status, message));
    case Api::Responses:
      return front::Response::json(status, responses::error_body(status, message));
    case Api::Chat:
      break;
  }
  return front::Response::json(status, Error::upstream(std::string(message)).body());
}

front::Response Exchange::error(const Error& e) const {
  if (api_ == Api::Chat) return front::Response::json(e.status(), e.body());
  front::Response r = error(e.status(), e.display());
  // The Anthropic and OpenAI clients retry a 401 for minutes unless told it will not change.
  if (e.status() >= 400 && e.status() < 500) r.headers.emplace_back("x-should-retry", "false");
  return r;
}

front::Response Exchange::answer(Api target, unsigned status, std::string body) const {
  if (target == api_) return front::Response::json(status, std::move(body));
  if (!is_success(status)) {
    std::string chat = error_to_chat(target, status, std::move(body));
    if (api_ == Api::Messages) chat = messages::error_from_chat(status, chat);
    if (api_ == Api::Responses) chat = responses::error_from_chat(status, chat);
    return front::Response::json(status, std::move(chat));
  }
  // Upstream answer to chat, then chat to the client's form; a failure is the upstream's fault.
  std::string chat;
  if (target == Api::Messages) {
    auto r = messages::answer_to_chat(body);
    if (!r) return error(r.error().status, r.error().message);
    chat = std::move(r).value();
  } else if (target == Api::Responses) {
    auto r = responses::answer_to_chat(body);
    if (!r) return error(r.error().status, r.error().message);
    chat = std::move(r).value();
  } else {
    chat = std::move(body);
  }
  if (api_ == Api::Messages) {
    auto r = messages::answer_from_chat(chat);
    if (!r) return error(r.error().status, r.error().message);
    return front::Response::json(status, std::move(r).value());
  }
  if (api_ == Api::Responses) {
    auto r = responses::answer_from_chat(chat, context_);
    if (!r) return error(r.error().status, r.error().message);
    return front::Response::json(status, std::move(r).value());
  }
  return front::Response::json(status, std::move(chat));
}

std::unique_ptr<StreamCodec> Exchange::stream(Api target) const {
  if (target == api_) {
    if (api_ == Api::Messages) return std::make_unique<UsageRelay<messages::UsageTap>>();
    if (api_ == Api::Responses) return std::make_unique<UsageRelay<responses::UsageTap>>();
    return nullptr;
  }
  Translation::In in;
  if (target == Api::Messages) in.emplace<messages::ToChatStream>();
  if (target == Api::Responses) in.emplace<responses::ToChatStream>();
  Translation::Out out;
  if (api_ == Api::Messages) out.emplace<messages::FromChatStream>();
  if (api_ == Api::Responses) out.emplace<responses::FromChatStream>(context_);
  return std::make_unique<Translation>(std::move(in), std::move(out));
}

std::optional<TokenUsage> Exchange::usage(Api api, std::string_view body) {
  switch (api) {
    case Api::Messages:
      return token_usage(messages::usage_of(body));
    case Api::Responses:
      return token_usage(responses::usage_of(body));
    case Api::Chat:
      break;
  }
  const auto u = read_usage(body);
  if (!u) return std::nullopt;
  return TokenUsage{u->prompt_tokens, u->completion_tokens};
}

}  // namespace velmoran::proxy
