// The API a request came in by, and what answering it in that API takes: its body as received,
// for an upstream that speaks the same API, and the translations of bodies, errors and streams
// from whatever API the upstream that answers speaks. The chat API in and out is the identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/responses/responses.hpp"
#include "chat/types.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "front/http_types.hpp"

namespace velmoran::proxy {

struct TokenUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// A streamed answer on its way to the client: the upstream's bytes in, the client's bytes out,
// and the usage the stream reports.
class StreamCodec {
 public:
  virtual ~StreamCodec() = default;
  // Replaces `chunk` (upstream bytes) with what the client gets for it, often nothing yet.
  virtual void feed(std::string& chunk) = 0;
  // The upstream's stream has ended, cleanly or not: what closes the client's stream. A stream
  // that did not reach its clean end closes with the client API's error event, never as finished.
  virtual std::string finish() = 0;
  // Whether the client's stream reached its clean end (a relay relays the upstream's end as is).
  virtual bool complete() const = 0;
  virtual TokenUsage usage() const = 0;
};

class Exchange {
 public:
  static Exchange chat();
  // `body` is the request as received; it must outlive the exchange's use for encoding.
  static Exchange messages(std::string_view body);
  static Exchange responses(std::string_view body, api::responses::Context context);

  config::Api api() const { return api_; }

  // The request body for an upstream speaking `target`: the client's own body when that is the
  // client's API (other than chat, whose wire model is already transparent), else `req` in
  // `target`'s form.
  std::string encode(config::Api target, const chat::ChatCompletionRequest& req) const;

  // A whole answer from an upstream speaking `target`, as the client's API gives it: a success
  // translated, an error body put in the client's error shape. The status stays, unless the
  // answer cannot be translated (502).
  front::Response answer(config::Api target, unsigned status, std::string body) const;

  // velmoran's own error in the client's error shape.
  front::Response error(const Error& e) const;
  // An error of the client's API with this status and message.
  front::Response error(unsigned status, std::string_view message) const;

  // How a stream from an upstream speaking `target` reaches the client; nullptr when chat is
  // relayed to chat as it is.
  std::unique_ptr<StreamCodec> stream(config::Api target) const;

  // Token usage of a whole answer in `api`'s form; nullopt for a chat answer that is not JSON.
  static std::optional<TokenUsage> usage(config::Api api, std::string_view body);

 private:
  Exchange(config::Api api, std::string_view body) : api_(api), body_(body) {}

  config::Api api_;
  std::string_view body_;
  api::responses::Context context_;
};

}  // namespace velmoran::proxy
