// Feeds a model server's stream to the SSE line reader in pieces: the usage it finds must not
// depend on how the stream was cut, and must be what reading the stream line by line finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "proxy/sse_tap.hpp"
#include "split.hpp"

namespace {

using velmoran::proxy::kMaxSseLine;
using velmoran::proxy::SseLineReader;

using Found = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Found read(const std::vector<std::string_view>& pieces) {
  SseLineReader reader;
  Found found;
  for (const std::string_view piece : pieces) {
    reader.feed(piece, [&](const SseLineReader::Usage& u) {
      found.emplace_back(u.prompt_tokens, u.completion_tokens);
    });
    if (reader.pending().size() > kMaxSseLine) {
      std::fprintf(stderr, "pending line of %zu bytes\n", reader.pending().size());
      std::abort();
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = velmoran::fuzz::split_input(data, size);
  // One line at a time, each line ending with its line feed, as the reference.
  std::vector<std::string_view> lines;
  for (std::string_view rest = split.stream; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
    lines.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  const Found by_line = read(lines);
  if (read({split.stream}) != by_line || read(split.pieces) != by_line) {
    std::fprintf(stderr, "the usage found depends on how the stream was cut\n");
    std::abort();
  }
  return 0;
}
