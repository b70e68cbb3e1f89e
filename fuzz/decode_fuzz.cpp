// Decodes arbitrary bytes; whatever decodes must survive encode and decode again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmoran::chat::decode_request;
  using velmoran::chat::encode_request;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = decode_request(body);
  if (!first.ok()) {
    if (first.error().message.find(" at line ") == std::string::npos) {
      std::fprintf(stderr, "error without position: %s\n", first.error().message.c_str());
      std::abort();
    }
    return 0;
  }
  const std::string encoded = encode_request(first.value());
  auto second = decode_request(encoded);
  if (!second.ok()) {
    std::fprintf(stderr, "re-encoded body does not decode: %s\n%s\n",
                 second.error().message.c_str(), encoded.c_str());
    std::abort();
  }
  if (!(second.value() == first.value())) {
    std::fprintf(stderr, "re-encoded body decodes differently:\n%s\n", encoded.c_str());
    std::abort();
  }
  return 0;
}
