#include "routing/intent.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <variant>

namespace velmoran::routing {

namespace {

constexpr std::array<std::string_view, 9> kIntentNames = {
    "SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
    "REVIEW", "META",        "VISION", "UNKNOWN",
};

struct Rule {
  Intent intent;
  float confidence;
  std::string_view reason;
};

// Earlier rules win: a text with keywords of several rules gets the earliest rule's intent.
constexpr Rule kRules[] = {
    {Intent::Shell, 0.8f, "Matched shell-related keywords"},
    {Intent::Meta, 0.9f, "Matched meta-question keywords"},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
    {Intent::Debug, 0.75f, "Matched debug/error keywords"},
    {Intent::Vision, 0.8f, "Matched vision-related keywords"},
    {Intent::Review, 0.7f, "Matched review/analysis keywords"},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
};
constexpr std::uint8_t kRuleCount = std::size(kRules);

struct Keyword {
  std::string_view text;
  std::uint8_t rule;
};

// Grouped by rule, rules in ascending order. Trailing spaces are part of the keywords.
constexpr Keyword kKeywords[] = {
    {"list the", 0},     {"show files", 0},  {"ls ", 0},          {"dir ", 0},
    {"find ", 0},        {"grep ", 0},       {"count files", 0},  {"how many", 0},
    {"search for", 0},   {"look for", 0},    {"run ", 0},         {"execute ", 0},
    {"build", 0},        {"compile", 0},     {"test", 0},         {"who are you", 1},
    {"what are you", 1}, {"about you", 1},   {"your name", 1},    {"your capabilities", 1},
    {"limitations", 1},  {"fix ", 2},        {"error in", 2},     {"syntax", 2},
    {"regex", 2},        {"how do i ", 2},   {"what is the ", 2}, {"what does", 2},
    {"help me ", 2},     {"one-liner", 2},   {"shorten", 2},      {"simplify", 2},
    {"error", 3},        {"exception", 3},   {"stack trace", 3},  {"crash", 3},
    {"bug", 3},          {"failed to", 3},   {"not working", 3},  {"why is it", 3},
    {"debug", 3},        {"screenshot", 4},  {"image", 4},        {"picture", 4},
    {"photo", 4},        {"diagram", 4},     {"look at this", 4}, {"see attached", 4},
    {"see the", 4},      {"review", 5},      {"audit", 5},        {"security", 5},
    {"performance", 5},  {"analyze", 5},     {"check ", 5},       {"assess", 5},
    {"evaluate", 5},     {"design", 6},      {"refactor", 6},     {"architecture", 6},
    {"improve", 6},      {"restructure", 6}, {"pattern", 6},      {"new feature", 6},
    {"implement", 6},    {"plan ", 6},       {"how does", 7},     {"how does this work", 7},
    {"where is", 7},     {"find where", 7},  {"understand", 7},   {"explain", 7},
    {"document", 7},     {"show me the", 7},
};
constexpr std::size_t kKeywordCount = std::size(kKeywords);

// Keywords bucketed by first byte, each bucket in rule order, so one pass over the text finds the
// earliest matching rule: the answer depends only on which rules match, not where.
constexpr std::size_t kMaxBucket = 16;
struct Bucket {
  std::uint8_t count = 0;
  std::array<std::uint8_t, kMaxBucket> keywords{};
};

constexpr std::array<Bucket, 256> make_buckets() {
  std::array<Bucket, 256> buckets{};
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    auto& b = buckets[static_cast<unsigned char>(kKeywords[i].text[0])];
    if (b.count == kMaxBucket) throw "keyword bucket overflow";  // compile-time only
    b.keywords[b.count++] = static_cast<std::uint8_t>(i);
  }
  return buckets;
}
constexpr auto kBuckets = make_buckets();

constexpr std::array<char, 128> make_ascii_lower() {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}
constexpr auto kAsciiLower = make_ascii_lower();

// Returns the index of the earliest rule with a keyword in `text`, or kRuleCount.
std::uint8_t earliest_rule(std::string_view text) {
  std::uint8_t best = kRuleCount;
  const char* p = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Bucket& b = kBuckets[static_cast<unsigned char>(p[i])];
    for (std::uint8_t k = 0; k < b.count; ++k) {
      const Keyword& kw = kKeywords[b.keywords[k]];
      if (kw.rule >= best) break;
      if (kw.text.size() <= n - i &&
          std::memcmp(p + i + 1, kw.text.data() + 1, kw.text.size() - 1) == 0) {
        best = kw.rule;
        if (best == 0) return best;
        break;
      }
    }
  }
  return best;
}

// Unicode full lower-case mapping. utf8proc gives the simple (one code point) mapping; the only
// unconditional full mapping that differs is U+0130, which lowers to "i" + U+0307. Final-sigma
// context is not applied: it only chooses between two non-ASCII letters and cannot change
// whether an ASCII keyword matches.
void lower_append(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Pure-ASCII prefix (the common case: all of it) through the table.
  while (i < n && p[i] < 0x80) out.push_back(kAsciiLower[p[i++]]);
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(kAsciiLower[p[i++]]);
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      // Not UTF-8 (decoded bodies always are): keep the byte as is.
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    i += static_cast<std::size_t>(len);
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
}

IntentClassification unknown(std::string_view reason) {
  return {Intent::Unknown, 0.3f, reason};
}

}  // namespace

std::string_view intent_name(Intent intent) {
  return kIntentNames[static_cast<std::size_t>(intent)];
}

namespace detail {
void lower_text_content(const chat::MessageContent& content, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&content.value)) {
    out.reserve(out.size() + s->size());
    lower_append(*s, out);
    return;
  }
  bool first = true;
  for (const auto& part : std::get<std::vector<chat::ContentPart>>(content.value)) {
    const auto* t = std::get_if<chat::TextPart>(&part);
    if (t == nullptr) continue;
    if (!first) out.push_back('\n');
    first = false;
    lower_append(t->text, out);
  }
}
}  // namespace detail

IntentClassification FastClassifier::classify_fast(const std::vector<chat::ChatMessage>& messages) {
  const chat::ChatMessage* last_user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == chat::MessageRole::User) {
      last_user = &*it;
      break;
    }
  }
  if (last_user == nullptr) return unknown("No user message found");

  // Empty means an empty string or no parts at all; parts without text still go on to matching.
  const bool empty = std::visit([](const auto& v) { return v.empty(); }, last_user->content.value);
  if (empty) return unknown("No user message found");

  std::string lowered;
  detail::lower_text_content(last_user->content, lowered);
  const std::uint8_t rule = earliest_rule(lowered);
  if (rule == kRuleCount) return unknown("No patterns matched, using default");
  return {kRules[rule].intent, kRules[rule].confidence, kRules[rule].reason};
}

bool is_fast_local(const IntentClassification& c, const config::RoutingConfig& routing) {
  const std::string_view name = intent_name(c.intent);
  bool listed = false;
  for (const auto& entry : routing.fast_local_intents) {
    if (entry.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const auto e = static_cast<unsigned char>(entry[i]);
      same = (e < 0x80 ? kAsciiLower[e] : static_cast<char>(e)) ==
             kAsciiLower[static_cast<unsigned char>(name[i])];
    }
    if (same) {
      listed = true;
      break;
    }
  }
  // A NaN confidence or threshold compares false and never qualifies.
  return listed && c.confidence >= routing.confidence_threshold;
}

}  // namespace velmoran::routing
