#include <gtest/gtest.h>

#include "chat/types.hpp"

namespace velmoran::chat {
namespace {

MessageContent parts(std::vector<ContentPart> p) {
  return MessageContent{std::move(p)};
}
const ImagePart kImage{{"http://img", {}}};

struct TextCase {
  const char* name;
  MessageContent content;
  std::string text;
};

class TextContent : public testing::TestWithParam<TextCase> {};

TEST_P(TextContent, JoinsTextPartsWithLineFeeds) {
  const auto& c = GetParam();
  EXPECT_EQ(c.content.text_content(), c.text);
  EXPECT_EQ(c.content.text_length(), c.text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextContent,
    testing::Values(
        TextCase{"plain", {std::string("Hello")}, "Hello"},
        TextCase{"empty_string", {std::string()}, ""}, TextCase{"no_parts", parts({}), ""},
        TextCase{"image_between_texts", parts({TextPart{"a"}, kImage, TextPart{"b"}}), "a\nb"},
        TextCase{"image_only", parts({kImage}), ""},
        TextCase{"image_first", parts({kImage, TextPart{"a"}}), "a"},
        TextCase{"empty_texts_keep_separators", parts({TextPart{""}, TextPart{""}}), "\n"}),
    [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

struct ContainsCase {
  const char* name;
  MessageContent content;
  std::string needle;
  bool expected;
};

class Contains : public testing::TestWithParam<ContainsCase> {};

TEST_P(Contains, MatchesJoinedText) {
  const auto& c = GetParam();
  EXPECT_EQ(c.content.contains(c.needle), c.expected);
  // Must agree with a search of the joined text.
  EXPECT_EQ(c.content.text_content().find(c.needle) != std::string::npos, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Contains,
    testing::Values(
        ContainsCase{"case_sensitive", {std::string("Hello")}, "hello", false},
        ContainsCase{"inner", {std::string("Hello")}, "ell", true},
        ContainsCase{"empty_needle", {std::string()}, "", true},
        ContainsCase{"empty_needle_image_only", parts({kImage}), "", true},
        ContainsCase{"in_second_part", parts({TextPart{"abc"}, TextPart{"def"}}), "de", true},
        ContainsCase{"not_across_parts", parts({TextPart{"abc"}, TextPart{"def"}}), "cd", false},
        ContainsCase{"across_with_line_feed", parts({TextPart{"abc"}, kImage, TextPart{"def"}}),
                     "c\nd", true},
        ContainsCase{"line_feed_separator_only", parts({TextPart{"a"}, TextPart{"b"}}), "\n", true},
        ContainsCase{"image_url_not_text", parts({kImage}), "img", false}),
    [](const testing::TestParamInfo<ContainsCase>& i) { return std::string(i.param.name); });

TEST(RoleText, LowerCaseNames) {
  EXPECT_EQ(role_text(MessageRole::System), "system");
  EXPECT_EQ(role_text(MessageRole::User), "user");
  EXPECT_EQ(role_text(MessageRole::Assistant), "assistant");
  EXPECT_EQ(role_text(MessageRole::Tool), "tool");
}

}  // namespace
}  // namespace velmoran::chat
