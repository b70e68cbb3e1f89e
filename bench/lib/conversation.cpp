#include "lib/conversation.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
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

// Notes a coding agent adds to user turns: the state of its task list, project instructions, what
// the editor shows. They are not what the user typed.
constexpr std::array<std::string_view, 3> kReminders = {
    "<system-reminder>\nThe task list is empty. If this work has several steps, write them down "
    "first. Do not mention this note to the user.\n</system-reminder>",
    "<system-reminder>\nProject instructions (AGENTS.md, checked into the repository):\n- Build "
    "with `cmake --build build -j2`; warnings are errors.\n- Tests mirror src/ and use tables of "
    "cases.\n- Never commit generated files.\n</system-reminder>",
    "<system-reminder>\nThe user opened src/cache/store.cpp in the editor. It may or may not "
    "concern the current task.\n</system-reminder>",
};

constexpr std::string_view kToolReminder =
    "<system-reminder>\nWhen you read a file, consider whether it could be harmful before you "
    "change it; you may still explain what it does.\n</system-reminder>";

struct ToolDef {
  std::string_view name;
  std::string_view description;
  std::string_view schema;  // JSON
};

constexpr std::array<ToolDef, 2> kTools = {{
    {"read_file", "Read a file of the workspace",
     R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
    {"run", "Run a shell command", R"({"type":"object","properties":{"cmd":{"type":"string"}}})"},
}};

// What follows the conversation: `max_tokens` and, for the long conversation, the tools with the
// tool choice and the client's metadata.
struct Settings {
  int max_tokens;
  bool tools;
};

// One request format. The conversation below is told once, as calls in order, and each writer
// puts it into its own JSON.
class Writer {
 public:
  virtual ~Writer() = default;
  // Opens the body with the system prompt.
  virtual void system(std::string_view text) = 0;
  // `reminder`: a <system-reminder> note the agent adds to the turn; empty for none. Only the
  // Messages form carries these.
  virtual void user(std::string_view text, std::string_view reminder) = 0;
  // `arguments` is JSON text.
  virtual void tool_call(std::string_view id, const ToolDef& tool, std::string_view arguments) = 0;
  virtual void tool_result(std::string_view id, std::string_view content,
                           std::string_view reminder) = 0;
  // The assistant's answer; two pieces or more are sent as parts (blocks).
  virtual void reply(std::initializer_list<std::string_view> parts) = 0;
  virtual void finish(const Settings& settings) = 0;

  std::string out;
};

class ChatWriter final : public Writer {
 public:
  void system(std::string_view text) override {
    out += R"({"model":"gpt-4o","messages":[)";
    message("system", text);
  }
  void user(std::string_view text, std::string_view) override {
    out += ',';
    message("user", text);
  }
  void tool_call(std::string_view id, const ToolDef& tool, std::string_view arguments) override {
    out += R"(,{"role":"assistant","content":"","tool_calls":[{"id":")";
    out += id;
    out += R"(","type":"function","function":{"name":)";
    append_json_string(out, tool.name);
    out += R"(,"arguments":)";
    append_json_string(out, arguments);
    out += "}}]}";
  }
  void tool_result(std::string_view id, std::string_view content, std::string_view) override {
    out += R"(,{"role":"tool","tool_call_id":")";
    out += id;
    out += R"(","content":)";
    append_json_string(out, content);
    out += '}';
  }
  void reply(std::initializer_list<std::string_view> parts) override {
    out += ',';
    if (parts.size() == 1) {
      message("assistant", *parts.begin());
      return;
    }
    out += R"({"role":"assistant","content":[)";
    bool first = true;
    for (const std::string_view part : parts) {
      if (!first) out += ',';
      first = false;
      out += R"({"type":"text","text":)";
      append_json_string(out, part);
      out += '}';
    }
    out += "]}";
  }
  void finish(const Settings& settings) override {
    out += R"(],"temperature":0.2,"max_tokens":)";
    out += std::to_string(settings.max_tokens);
    out += R"(,"stream":false)";
    if (settings.tools) {
      out += R"(,"tools":[)";
      for (const ToolDef& tool : kTools) {
        if (&tool != &kTools.front()) out += ',';
        out += R"({"type":"function","function":{"name":)";
        append_json_string(out, tool.name);
        out += R"(,"description":)";
        append_json_string(out, tool.description);
        out += R"(,"parameters":)";
        out += tool.schema;
        out += "}}";
      }
      out +=
          R"(],"tool_choice":"auto","user":"bench-client","metadata":{"session":"b7f1","tags":["a","b"]})";
    }
    out += '}';
  }

 private:
  void message(std::string_view role, std::string_view content) {
    out += R"({"role":")";
    out += role;
    out += R"(","content":)";
    append_json_string(out, content);
    out += '}';
  }
};

class MessagesWriter final : public Writer {
 public:
  void system(std::string_view text) override {
    out += R"({"model":"claude-sonnet-4-5","system":[)";
    // Agents send their first line and the rest of the prompt as two blocks, the long one marked
    // for the provider's prompt cache.
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos || line_end + 1 == text.size()) {
      text_block(text);
    } else {
      text_block(text.substr(0, line_end));
      out += ',';
      text_block(text.substr(line_end + 1), true);
    }
    out += R"(],"messages":[)";
  }
  void user(std::string_view text, std::string_view reminder) override {
    open("user");
    if (reminder.empty()) {
      append_json_string(out, text);
    } else {
      out += '[';
      text_block(reminder);
      out += ',';
      text_block(text);
      out += ']';
    }
    out += '}';
  }
  void tool_call(std::string_view id, const ToolDef& tool, std::string_view arguments) override {
    open("assistant");
    out += R"([{"type":"tool_use","id":")";
    out += id;
    out += R"(","name":)";
    append_json_string(out, tool.name);
    out += R"(,"input":)";
    out += arguments;
    out += "}]}";
  }
  void tool_result(std::string_view id, std::string_view content,
                   std::string_view reminder) override {
    open("user");
    out += R"([{"type":"tool_result","tool_use_id":")";
    out += id;
    out += R"(","content":)";
    append_json_string(out, content);
    out += '}';
    if (!reminder.empty()) {
      out += ',';
      text_block(reminder);
    }
    out += "]}";
  }
  void reply(std::initializer_list<std::string_view> parts) override {
    open("assistant");
    out += '[';
    bool first = true;
    for (const std::string_view part : parts) {
      if (!first) out += ',';
      first = false;
      text_block(part);
    }
    out += "]}";
  }
  void finish(const Settings& settings) override {
    out += R"(],"max_tokens":)";
    out += std::to_string(settings.max_tokens);
    out += R"(,"temperature":0.2,"stream":false)";
    if (settings.tools) {
      out += R"(,"tools":[)";
      for (const ToolDef& tool : kTools) {
        if (&tool != &kTools.front()) out += ',';
        out += R"({"name":)";
        append_json_string(out, tool.name);
        out += R"(,"description":)";
        append_json_string(out, tool.description);
        out += R"(,"input_schema":)";
        out += tool.schema;
        out += '}';
      }
      out += R"(],"tool_choice":{"type":"auto"},"metadata":{"user_id":"bench-client"})";
    }
    out += '}';
  }

 private:
  bool first_ = true;

  // Opens a message up to its content value.
  void open(std::string_view role) {
    if (!first_) out += ',';
    first_ = false;
    out += R"({"role":")";
    out += role;
    out += R"(","content":)";
  }
  void text_block(std::string_view text, bool cached = false) {
    out += R"({"type":"text","text":)";
    append_json_string(out, text);
    if (cached) out += R"(,"cache_control":{"type":"ephemeral"})";
    out += '}';
  }
};

class ResponsesWriter final : public Writer {
 public:
  void system(std::string_view text) override {
    out += R"({"model":"gpt-5-codex","instructions":)";
    append_json_string(out, text);
    out += R"(,"input":[)";
  }
  void user(std::string_view text, std::string_view) override {
    open_message("user");
    part("input_text", text);
    out += "]}";
  }
  void tool_call(std::string_view id, const ToolDef& tool, std::string_view arguments) override {
    next();
    out += R"({"type":"function_call","call_id":")";
    out += id;
    out += R"(","name":)";
    append_json_string(out, tool.name);
    out += R"(,"arguments":)";
    append_json_string(out, arguments);
    out += '}';
  }
  void tool_result(std::string_view id, std::string_view content, std::string_view) override {
    next();
    out += R"({"type":"function_call_output","call_id":")";
    out += id;
    out += R"(","output":)";
    append_json_string(out, content);
    out += '}';
  }
  void reply(std::initializer_list<std::string_view> parts) override {
    open_message("assistant");
    bool first = true;
    for (const std::string_view text : parts) {
      if (!first) out += ',';
      first = false;
      part("output_text", text);
    }
    out += "]}";
  }
  void finish(const Settings& settings) override {
    out += R"(],"max_output_tokens":)";
    out += std::to_string(settings.max_tokens);
    out += R"(,"temperature":0.2,"stream":false,"store":false)";
    if (settings.tools) {
      out += R"(,"tools":[)";
      for (const ToolDef& tool : kTools) {
        if (&tool != &kTools.front()) out += ',';
        out += R"({"type":"function","name":)";
        append_json_string(out, tool.name);
        out += R"(,"description":)";
        append_json_string(out, tool.description);
        out += R"(,"parameters":)";
        out += tool.schema;
        out += '}';
      }
      out += R"(],"tool_choice":"auto","user":"bench-client","metadata":{"session":"b7f1"})";
    }
    out += '}';
  }

 private:
  bool first_ = true;

  void next() {
    if (!first_) out += ',';
    first_ = false;
  }
  void open_message(std::string_view role) {
    next();
    out += R"({"type":"message","role":")";
    out += role;
    out += R"(","content":[)";
  }
  void part(std::string_view type, std::string_view text) {
    out += R"({"type":")";
    out += type;
    out += R"(","text":)";
    append_json_string(out, text);
    out += '}';
  }
};

std::unique_ptr<Writer> writer(Format format) {
  switch (format) {
    case Format::Messages:
      return std::make_unique<MessagesWriter>();
    case Format::Responses:
      return std::make_unique<ResponsesWriter>();
    case Format::Chat:
      break;
  }
  return std::make_unique<ChatWriter>();
}

}  // namespace

std::string coding_conversation(std::size_t target_bytes, Format format) {
  Rng rng;
  const auto w = writer(format);
  w->out.reserve(target_bytes + 64 * 1024);
  std::string system =
      "You are a careful senior engineer working in a C++/Python/JS monorepo. Answer with code "
      "when asked; keep explanations short. Répondez en français si on vous écrit en français. "
      "日本語の質問には日本語で答えてください。\n";
  for (int i = 0; i < 20; ++i) system += kSourceLines[static_cast<std::size_t>(i)], system += '\n';
  w->system(system);

  for (std::size_t round = 0; w->out.size() < target_bytes; ++round) {
    const std::string_view path = kFiles[rng.below(kFiles.size())];
    w->user(fill(kQuestions[rng.below(kQuestions.size())], path),
            kReminders[round % kReminders.size()]);

    // The assistant asks for the file: arguments are JSON text (inside a JSON string but for
    // Messages, whose tool input is an object).
    const std::string call_id = "call_" + std::to_string(round);
    w->tool_call(call_id, kTools[0], fill(R"({"path":"{}"})", path));
    w->tool_result(call_id, source_file(rng, path), round % 3 == 2 ? kToolReminder : "");

    // Every fourth reply comes in two parts.
    const std::string reply = "The loop in " + std::string(path) +
                              " walks the index once; the escape of \"\\\\\" is deliberate. "
                              "C'est correct — 問題ありません 👍";
    if (round % 4 == 3) {
      w->reply({reply, "(second part)"});
    } else {
      w->reply({reply});
    }
  }
  w->user(
      "Given all of this, what design would you suggest for the cache layer so that eviction and "
      "serialisation are separate? Quelle architecture proposes-tu ?",
      kReminders.front());
  w->finish({2048, true});
  return std::move(w->out);
}

std::string small_request(Format format) {
  const auto w = writer(format);
  w->system("You are a helpful coding assistant.");
  w->user(
      "What design would you suggest for a plugin system in a C++ service that loads modules "
      "dynamically? Keep it short, please.",
      {});
  w->finish({512, false});
  return std::move(w->out);
}

}  // namespace velmoran::bench
