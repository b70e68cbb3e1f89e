// Standard reason phrases for HTTP status codes, as printed in log lines ("429 Too Many Requests").
#pragma once

#include <string_view>

namespace velmoran::upstream {

// The registered reason phrase, or an empty view for an unregistered code.
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace velmoran::upstream
