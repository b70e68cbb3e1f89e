#include "upstream/reason.hpp"

#include <gtest/gtest.h>

namespace velmoran::upstream {
namespace {

TEST(ReasonPhrase, StandardTextOrEmpty) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {599, ""},
      {0, ""},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(reason_phrase(status), text) << status;
}

}  // namespace
}  // namespace velmoran::upstream
