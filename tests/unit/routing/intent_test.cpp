#include "routing/intent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmoran::routing {
namespace {

using chat::ChatMessage;
using chat::ContentPart;
using chat::ImagePart;
using chat::MessageContent;
using chat::MessageRole;
using chat::TextPart;

constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

ChatMessage text_msg(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.value = std::move(text);
  return m;
}
ChatMessage parts_msg(std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = MessageRole::User;
  m.content.value = std::move(parts);
  return m;
}
ContentPart text_part(std::string t) {
  return TextPart{std::move(t)};
}
ContentPart image_part() {
  return ImagePart{{"data:image/png;base64,AAAA", std::nullopt}};
}

struct Expected {
  Intent intent;
  float confidence;
  std::string_view reason;
};
constexpr Expected kShell{Intent::Shell, 0.8f, "Matched shell-related keywords"};
constexpr Expected kMeta{Intent::Meta, 0.9f, "Matched meta-question keywords"};
constexpr Expected kSimple{Intent::SimpleCode, 0.7f, "Matched simple code keywords"};
constexpr Expected kDebug{Intent::Debug, 0.75f, "Matched debug/error keywords"};
constexpr Expected kVision{Intent::Vision, 0.8f, "Matched vision-related keywords"};
constexpr Expected kReview{Intent::Review, 0.7f, "Matched review/analysis keywords"};
constexpr Expected kArch{Intent::Architecture, 0.7f, "Matched architecture/design keywords"};
constexpr Expected kExplore{Intent::Exploration, 0.7f,
                            "Matched exploration/understanding keywords"};
constexpr Expected kUnmatched{Intent::Unknown, 0.3f, kNoMatch};
constexpr Expected kNoUserMessage{Intent::Unknown, 0.3f, kNoUser};

void expect_result(const IntentClassification& got, const Expected& want) {
  EXPECT_EQ(intent_name(got.intent), intent_name(want.intent));
  EXPECT_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.reason, want.reason);
}

struct TextCase {
  std::string text;
  Expected want;
};

TEST(FastClassifier, LastUserTextDecidesByFirstMatchingRule) {
  const std::vector<TextCase> cases = {
      {"Who are you", kMeta},
      {"Please list the files here", kShell},
      {"What does this regex match", kSimple},  // SIMPLE_CODE before DEBUG and EXPLORATION
      {"I get an exception when saving", kDebug},
      {"The latest release crashes on start", kShell},  // "test" inside "latest"
      {"Look at this screenshot", kVision},
      {"Please audit this module", kReview},
      {"We should restructure the storage layer", kArch},
      {"How Does this work", kExplore},
      {"Hello there", kUnmatched},
      {" ", kUnmatched},
      {"there is an error in line 3", kSimple},  // "error in" before bare "error"
      {"this is an error", kDebug},
      {"please rebuild it", kShell},  // substring, not word
      {"why does the debug build crash", kShell},
      {"a bug", kDebug},
      {"ls", kUnmatched},  // the keyword carries its trailing space
      {"ls -la", kShell},
      {"end with ls ", kShell},
      {"dir", kUnmatched},
      {"what are your limitations", kMeta},
      {"how do i do this", kSimple},
      {"how do i", kUnmatched},
      {"evaluate this", kReview},
      {"check", kUnmatched},
      {"plan the next step", kArch},
      {"show me the code", kExplore},
      {"where is main", kExplore},
      {"the whole picture", kVision},
      {"PERFORMANCE", kReview},
      {"multi\nline\nlist the files", kShell},
      {"list\nthe files", kUnmatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_result(FastClassifier::classify_fast({text_msg(MessageRole::User, c.text)}), c.want);
  }
}

TEST(FastClassifier, NonAsciiTextIsLoweredByUnicodeRules) {
  const std::vector<TextCase> cases = {
      // U+0130 lowers to "i" + U+0307, so "list the" is not found.
      {"L\u0130ST THE FILES", kUnmatched},
      {"LIST THE FILES", kShell},
      // KELVIN SIGN lowers to ASCII k.
      {"LOO\u212A FOR IT", kShell},
      // ASCII after non-ASCII is still lowered.
      {"GR\u00d6SSE \u00c4NDERN: LIST THE FILES", kShell},
      {"\u03a0\u039f\u0399\u039f\u03a3 \u0395\u0399\u03a3\u0391\u0399; WHO ARE YOU", kMeta},
      {"\u03a0\u039f\u0399\u039f\u03a3 \u0395\u0399\u03a3\u0391\u0399;", kUnmatched},
      {"\xff\xfe TEST", kShell},  // stray bytes pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_result(FastClassifier::classify_fast({text_msg(MessageRole::User, c.text)}), c.want);
  }
}

TEST(FastClassifier, LowerCopyMatchesUnicodeLowerCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Hello WORLD 123", "hello world 123"},
      {"L\u0130ST", "li\u0307st"},
      {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
      {"\u00c4\u00d6\u00dc STRASSE \u1e9e", "\u00e4\u00f6\u00fc strasse \u00df"},
      {"\u212a", "k"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    detail::lower_text_content(MessageContent{c.in}, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(FastClassifier, PartsAreLoweredAndJoinedByLineFeed) {
  std::string out;
  detail::lower_text_content(
      MessageContent{std::vector<ContentPart>{text_part("A"), image_part(), text_part("\u00c9B")}},
      out);
  EXPECT_EQ(out, "a\n\u00e9b");
}

TEST(FastClassifier, PartContent) {
  struct Case {
    std::string name;
    std::vector<ContentPart> parts;
    Expected want;
  };
  const std::vector<Case> cases = {
      {"no parts", {}, kNoUserMessage},
      {"image only", {image_part()}, kUnmatched},
      {"empty text part", {text_part("")}, kUnmatched},
      {"keyword split across parts", {text_part("so how"), text_part("does it work")}, kUnmatched},
      {"split around an image",
       {text_part("LIST"), image_part(), text_part("THE files")},
       kUnmatched},
      {"image then text", {image_part(), text_part("Explain THIS")}, kExplore},
      {"second part decides", {text_part("hello"), text_part("WHO ARE YOU")}, kMeta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(FastClassifier::classify_fast({parts_msg(c.parts)}), c.want);
  }
}

TEST(FastClassifier, OnlyTheLastUserMessageCounts) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    Expected want;
  };
  const std::vector<Case> cases = {
      {"no messages", {}, kNoUserMessage},
      {"system and assistant only",
       {text_msg(MessageRole::System, "list the files"),
        text_msg(MessageRole::Assistant, "who are you")},
       kNoUserMessage},
      {"empty last user text",
       {text_msg(MessageRole::User, "list the files"), text_msg(MessageRole::User, "")},
       kNoUserMessage},
      {"assistant reply after the user",
       {text_msg(MessageRole::User, "list the files"), text_msg(MessageRole::Assistant, "ok")},
       kShell},
      {"earlier user message ignored",
       {text_msg(MessageRole::User, "who are you"), text_msg(MessageRole::User, "hello there")},
       kUnmatched},
      {"system and tool messages ignored",
       {text_msg(MessageRole::System, "who are you"), text_msg(MessageRole::User, "hello"),
        text_msg(MessageRole::Tool, "list the files")},
       kUnmatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(FastClassifier::classify_fast(c.messages), c.want);
  }
}

// The rules written out plainly: a substring test per keyword, rules in order.
const std::vector<std::pair<Expected, std::vector<std::string_view>>>& reference_rules() {
  static const std::vector<std::pair<Expected, std::vector<std::string_view>>> rules = {
      {kShell,
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {kMeta,
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {kSimple,
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"}},
      {kDebug,
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {kVision,
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {kReview,
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {kArch,
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {kExplore,
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  };
  return rules;
}

Expected reference_classify(std::string_view lowered) {
  for (const auto& [want, keywords] : reference_rules()) {
    for (auto kw : keywords) {
      if (lowered.find(kw) != std::string_view::npos) return want;
    }
  }
  return kUnmatched;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// Every keyword alone, cut short, with its last byte changed, upper-cased, at either end of a
// longer text, and glued to neighbours: the classifier must agree with the plain rule-by-rule
// substring test.
TEST(FastClassifier, AgreesWithPlainSubstringRules) {
  std::vector<std::string> texts;
  for (const auto& [want, keywords] : reference_rules()) {
    for (auto kw : keywords) {
      const std::string k(kw);
      texts.push_back(k);
      texts.push_back(k.substr(0, k.size() - 1));
      texts.push_back(k.substr(1));
      texts.push_back(k.substr(0, k.size() - 1) + "# and more text after it");
      texts.push_back(ascii_upper(k));
      texts.push_back("well, " + k);
      texts.push_back(k + " and so on for a while");
      texts.push_back("x" + k + "x");
      texts.push_back("hello there, nothing to see here " + ascii_upper(k));
      // Bytes one case bit away from a keyword's blank or hyphen are not those bytes.
      for (const auto& [from, to] : {std::pair{' ', '\0'}, {'-', '\r'}, {'e', 'E'}}) {
        std::string near = "some words before " + k;
        std::replace(near.end() - static_cast<std::ptrdiff_t>(k.size()), near.end(), from, to);
        texts.push_back(near);
      }
    }
  }
  for (const auto& t : texts) {
    std::string lowered = t;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    SCOPED_TRACE(t);
    expect_result(FastClassifier::classify_fast({text_msg(MessageRole::User, t)}),
                  reference_classify(lowered));
  }
}

TEST(IntentName, TextForms) {
  const std::vector<std::pair<Intent, std::string_view>> cases = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : cases) EXPECT_EQ(intent_name(intent), name);
}

TEST(IsFastLocal, ListedIntentWithEnoughConfidence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<std::string> list;
    float threshold;
    IntentClassification c;
    bool want;
  };
  const std::vector<Case> cases = {
      {"default shell", {"SHELL", "META"}, 0.8f, {Intent::Shell, 0.8f, ""}, true},
      {"default meta", {"SHELL", "META"}, 0.8f, {Intent::Meta, 0.9f, ""}, true},
      {"not listed", {"SHELL", "META"}, 0.8f, {Intent::Debug, 0.75f, ""}, false},
      {"below threshold", {"DEBUG"}, 0.8f, {Intent::Debug, 0.75f, ""}, false},
      {"threshold equality", {"DEBUG"}, 0.75f, {Intent::Debug, 0.75f, ""}, true},
      {"lower-case name", {"shell"}, 0.5f, {Intent::Shell, 0.8f, ""}, true},
      {"mixed-case name", {"Simple_Code"}, 0.5f, {Intent::SimpleCode, 0.7f, ""}, true},
      {"whole name only", {"SHELLS", "SHEL", " SHELL"}, 0.5f, {Intent::Shell, 0.8f, ""}, false},
      {"empty list", {}, 0.0f, {Intent::Shell, 0.8f, ""}, false},
      {"unknown listed", {"UNKNOWN"}, 0.3f, {Intent::Unknown, 0.3f, ""}, true},
      {"NaN confidence", {"SHELL"}, 0.0f, {Intent::Shell, nan, ""}, false},
      {"NaN threshold", {"SHELL"}, nan, {Intent::Shell, 0.8f, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RoutingConfig routing;
    routing.fast_local_intents = c.list;
    routing.confidence_threshold = c.threshold;
    EXPECT_EQ(is_fast_local(c.c, routing), c.want);
  }
}

}  // namespace
}  // namespace velmoran::routing
