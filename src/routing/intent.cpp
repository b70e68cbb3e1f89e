#include "routing/intent.hpp"

#include <utf8proc.h>

#include <array>
#include <bit>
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

// Keywords bucketed by their first two bytes, each bucket in rule order, so one pass over the text
// finds the earliest matching rule (the answer depends only on which rules match, not where) and
// most positions of ordinary text have no candidate at all. Each candidate holds up to its first
// eight bytes as a word, so a candidate is usually settled by one compare of an unaligned load.
constexpr std::size_t kPadding = 8;  // readable bytes the matcher may load past the text

// Bytes that can start a keyword's first two positions get a class of their own, an ASCII letter
// the same in either case; the rest share 0.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> cls{};
  for (int c = 'a'; c <= 'z'; ++c) {
    cls[c] = static_cast<std::uint8_t>(c - 'a' + 1);
    cls[c - 'a' + 'A'] = cls[c];
  }
  cls[' '] = 27;
  cls['-'] = 28;
  return cls;
}
constexpr auto kByteClass = make_byte_classes();
constexpr std::size_t bucket_of(unsigned char c0, unsigned char c1) {
  return std::size_t{kByteClass[c0]} * 32 + kByteClass[c1];
}

struct Candidate {
  std::uint64_t word = 0;
  std::uint64_t mask = 0;
  std::uint64_t fold = 0;  // the case bit of the letters among the first eight bytes
  std::uint8_t size = 0;
  std::uint8_t rule = 0;
  std::uint8_t keyword = 0;
};
struct Bucket {
  std::uint8_t start = 0;
  std::uint8_t count = 0;
};
struct MatchTable {
  std::array<Bucket, 1024> buckets{};
  std::array<Candidate, kKeywordCount> candidates{};
};

constexpr unsigned byte_shift(std::size_t j) {
  return std::endian::native == std::endian::little ? static_cast<unsigned>(8 * j)
                                                    : static_cast<unsigned>(56 - 8 * j);
}

constexpr MatchTable make_match_table() {
  MatchTable t;
  for (const auto& kw : kKeywords) {
    // Compile-time checks: every keyword is long enough and starts with classed bytes.
    if (kw.text.size() < 2) throw "keyword too short";
    const auto c0 = static_cast<unsigned char>(kw.text[0]);
    const auto c1 = static_cast<unsigned char>(kw.text[1]);
    if (kByteClass[c0] == 0 || kByteClass[c1] == 0) throw "keyword starts with an unclassed byte";
    ++t.buckets[bucket_of(c0, c1)].count;
  }
  std::size_t next = 0;
  for (auto& b : t.buckets) {
    b.start = static_cast<std::uint8_t>(next);
    next += b.count;
    b.count = 0;
  }
  // Filled in keyword order, which is rule order, so each bucket stays sorted by rule.
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    const std::string_view text = kKeywords[i].text;
    auto& b = t.buckets[bucket_of(static_cast<unsigned char>(text[0]),
                                  static_cast<unsigned char>(text[1]))];
    Candidate c;
    for (std::size_t j = 0; j < text.size() && j < 8; ++j) {
      c.word |= std::uint64_t{static_cast<unsigned char>(text[j])} << byte_shift(j);
      c.mask |= std::uint64_t{0xFF} << byte_shift(j);
      if (text[j] >= 'a' && text[j] <= 'z') c.fold |= std::uint64_t{0x20} << byte_shift(j);
    }
    c.size = static_cast<std::uint8_t>(text.size());
    c.rule = kKeywords[i].rule;
    c.keyword = static_cast<std::uint8_t>(i);
    t.candidates[b.start + b.count++] = c;
  }
  return t;
}
constexpr MatchTable kMatch = make_match_table();

constexpr std::array<char, 128> make_ascii_lower() {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}
constexpr auto kAsciiLower = make_ascii_lower();

// Whether the bytes from `from` of a keyword equal `text`, ASCII letters in either case (keywords
// are lower case).
bool tail_matches(const char* text, std::string_view keyword, std::size_t from) {
  for (std::size_t j = from; j < keyword.size(); ++j) {
    const auto c = static_cast<unsigned char>(text[j]);
    if (kAsciiLower[c & 0x7F] != keyword[j] || c >= 0x80) return false;
  }
  return true;
}

// The earliest rule, before `best`, with a keyword starting at one of the first `to` positions of
// the `n` bytes at `p`, ASCII letters matched in either case. `p` must stay readable for kPadding
// bytes past `to`.
std::uint8_t earliest_rule(const char* p, std::size_t to, std::size_t n, std::uint8_t best) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < to; ++i) {
    const Bucket b = kMatch.buckets[bucket_of(u[i], u[i + 1])];
    if (b.count == 0) continue;
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    for (std::size_t k = b.start; k < std::size_t{b.start} + b.count; ++k) {
      const Candidate& c = kMatch.candidates[k];
      if (c.rule >= best) break;
      if (((word | c.fold) & c.mask) != c.word || c.size > n - i) continue;
      if (c.size > 8 && !tail_matches(p + i, kKeywords[c.keyword].text, 8)) continue;
      best = c.rule;
      if (best == 0) return best;
      break;
    }
  }
  return best;
}

// The same over a text with no padding: the last positions are matched on a padded copy of the
// text's last bytes, which no keyword of a later position can reach past.
std::uint8_t earliest_rule_unpadded(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t cut = n > kPadding ? n - kPadding : 0;
  std::uint8_t best = earliest_rule(text.data(), cut, n, kRuleCount);
  if (best == 0) return best;
  char tail[2 * kPadding] = {};
  std::memcpy(tail, text.data() + cut, n - cut);
  return earliest_rule(tail, n - cut, n - cut, best);
}

bool is_ascii(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

// Unicode full lower-case mapping. utf8proc gives the simple (one code point) mapping; the only
// unconditional full mapping that differs is U+0130, which lowers to "i" + U+0307. Final-sigma
// context is not applied: it only chooses between two non-ASCII letters and cannot change
// whether an ASCII keyword matches.
void lower_append(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Pure-ASCII prefix (the common case: all of it) through the table, written in place.
  std::size_t i = 0;
  const std::size_t base = out.size();
  out.resize(base + n);
  char* dst = out.data() + base;
  for (; i < n && p[i] < 0x80; ++i) dst[i] = kAsciiLower[p[i]];
  out.resize(base + i);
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
    out.reserve(out.size() + s->size() + kPadding);
    lower_append(*s, out);
    return;
  }
  const auto* parts = std::get_if<std::vector<chat::ContentPart>>(&content.value);
  if (parts == nullptr) return;
  bool first = true;
  for (const auto& part : *parts) {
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

  // Empty means no content, an empty string or no parts at all; parts without text still go on to
  // matching.
  const bool empty = std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return true;
        } else {
          return v.empty();
        }
      },
      last_user->content.value);
  if (empty) return unknown("No user message found");

  // ASCII text (the common case) is matched as it is: its lower case is ASCII's. Other text and
  // lists of parts are lowered by Unicode's rules into one padded copy first.
  const auto* text = std::get_if<std::string>(&last_user->content.value);
  std::uint8_t rule = kRuleCount;
  if (text != nullptr && is_ascii(*text)) {
    rule = earliest_rule_unpadded(*text);
  } else {
    std::string lowered;
    detail::lower_text_content(last_user->content, lowered);
    const std::size_t n = lowered.size();
    lowered.append(kPadding, '\0');
    rule = earliest_rule(lowered.data(), n, n, kRuleCount);
  }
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
