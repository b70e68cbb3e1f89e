#include "lib/conversation.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace velmoran::bench {
namespace {

// xorshift64: a fixed seed gives the same conversation on every run and machine.
class Rng {
 public:
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t s_ = 0x9e3779b97f4a7c15ull;
};

// Lines of the "files" the agent reads: string literals with quotes and backslashes, tab
// indentation, accented, CJK and emoji comments, and source text that itself holds \u escapes.
constexpr std::array<std::string_view, 24> kSourceLines = {
    R"(#include "cache/store.hpp")",
    R"(  std::string label = "café \"quoted\" value";)",
    R"(  static const std::regex kNumber("\\d+(\\.\\d*)?([eE][+-]?\\d+)?");)",
    "\tif (entry.expired(now)) {",
    "\t\tevict(entry.key());",
    "\t}",
    R"(  // 日本語のコメント: キャッシュの有効期限を更新する)",
    R"(  log_info("状态: ✅ 完成 🚀 — naïve façade, Zoë's résumé");)",
    R"(  std::printf("%s\t%d\n", name.c_str(), count);)",
    R"(    path = "C:\\Users\\zoë\\données\\projet")",
    R"(    msg = f"Ünïcödé {value!r} — 😀 ok")",
    R"(  const escaped = 'emoji \ud83d\ude00 and \u00e9 in source';)",
    R"(  return fmt::format("{{\"id\":{},\"name\":\"{}\"}}", id, name);)",
    "  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight;",
    R"(  /* Ελληνικά και русский текст в комментарии */)",
    "  auto it = index_.find(key);",
    "  if (it == index_.end()) return std::nullopt;",
    R"(  throw std::runtime_error("unexpected '\\' at column " + std::to_string(col));)",
    "",
    "class LruStore final : public Store {",
    " public:",
    "  explicit LruStore(std::size_t capacity) : capacity_(capacity) {}",
    R"(  // 한국어 주석과 中文注释 混在 🧪🔧)",
    "};",
};

constexpr std::array<std::string_view, 8> kFiles = {
    "src/cache/store.cpp", "src/cache/lru.hpp",   "src/net/session.cpp", "tools/gen.py",
    "web/app.js",          "src/json/escape.cpp", "src/i18n/ja.cpp",     "tests/store_test.cpp",
};

constexpr std::array<std::string_view, 6> kQuestions = {
    "Open {} and tell me what the eviction loop does.",
    "Why does {} escape backslashes twice? Show me the code.",
    "Read {} — j'ai un doute sur l'encodage des caractères accentués.",
    "Can you look at {} and check the regex for numbers like 1.5e-3?",
    "{} の実装を確認してください。",
    "Next file: {} 🙏",
};

void append_utf8_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
}

// Appends `text` as a JSON string. Every third non-ASCII character is written as a \u escape
// (a surrogate pair above the BMP) so the decoder meets both forms.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t non_ascii = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            append_utf8_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (++non_ascii % 3 != 0) {
      out.append(text.substr(i, len));
    } else {
      std::uint32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0f : 0x1f);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_utf8_escape(out, 0xd800 + (cp >> 10));
        append_utf8_escape(out, 0xdc00 + (cp & 0x3ff));
      } else {
        append_utf8_escape(out, cp);
      }
    }
    i += len;
  }
  out += '"';
}

std::string source_file(Rng& rng, std::string_view path) {
  std::string text = "// ";
  text += path;
  text += '\n';
  const std::size_t lines = 60 + rng.below(80);
  for (std::size_t i = 0; i < lines; ++i) {
    text += kSourceLines[rng.below(kSourceLines.size())];
    text += '\n';
  }
  return text;
}

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

void append_message(std::string& out, std::string_view role, std::string_view content) {
  out += R"({"role":")";
  out += role;
  out += R"(","content":)";
  append_json_string(out, content);
  out += '}';
}

constexpr std::string_view kTools =
    R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file of )"
    R"(the workspace","parameters":{"type":"object","properties":{"path":{"type":"string"}},)"
    R"("required":["path"]}}},{"type":"function","function":{"name":"run","description":"Run a )"
    R"(shell command","parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}}}])";

}  // namespace

std::string coding_conversation(std::size_t target_bytes) {
  Rng rng;
  std::string out;
  out.reserve(target_bytes + 64 * 1024);
  out += R"({"model":"gpt-4o","messages":[)";
  std::string system =
      "You are a careful senior engineer working in a C++/Python/JS monorepo. Answer with code "
      "when asked; keep explanations short. Répondez en français si on vous écrit en français. "
      "日本語の質問には日本語で答えてください。\n";
  for (int i = 0; i < 20; ++i) system += kSourceLines[static_cast<std::size_t>(i)], system += '\n';
  append_message(out, "system", system);

  for (std::size_t round = 0; out.size() < target_bytes; ++round) {
    const std::string_view path = kFiles[rng.below(kFiles.size())];
    out += ',';
    append_message(out, "user", fill(kQuestions[rng.below(kQuestions.size())], path));

    // The assistant asks for the file: arguments are JSON text inside a JSON string.
    const std::string call_id = "call_" + std::to_string(round);
    out += R"(,{"role":"assistant","content":"","tool_calls":[{"id":")";
    out += call_id;
    out += R"(","type":"function","function":{"name":"read_file","arguments":)";
    append_json_string(out, fill(R"({"path":"{}"})", path));
    out += "}}]}";

    out += R"(,{"role":"tool","tool_call_id":")";
    out += call_id;
    out += R"(","content":)";
    append_json_string(out, source_file(rng, path));
    out += '}';

    // Every fourth reply uses the parts form of content.
    std::string reply = "The loop in " + std::string(path) +
                        " walks the index once; the escape of \"\\\\\" is deliberate. "
                        "C'est correct — 問題ありません 👍";
    out += ',';
    if (round % 4 == 3) {
      out += R"({"role":"assistant","content":[{"type":"text","text":)";
      append_json_string(out, reply);
      out += R"j(},{"type":"text","text":"(second part)"}]})j";
    } else {
      append_message(out, "assistant", reply);
    }
  }
  out += ',';
  append_message(out, "user",
                 "Given all of this, what design would you suggest for the cache layer so that "
                 "eviction and serialisation are separate? Quelle architecture proposes-tu ?");
  out += R"(],"temperature":0.2,"max_tokens":2048,"stream":false,)";
  out += kTools;
  out +=
      R"(,"tool_choice":"auto","user":"bench-client","metadata":{"session":"b7f1","tags":["a","b"]}})";
  return out;
}

std::string small_request() {
  return R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a helpful coding )"
         R"(assistant."},{"role":"user","content":"What design would you suggest for a plugin )"
         R"(system in a C++ service that loads modules dynamically? Keep it short, please."}],)"
         R"("temperature":0.2,"max_tokens":512,"stream":false})";
}

}  // namespace velmoran::bench
