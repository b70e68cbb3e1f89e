// The Date header value (RFC 9110 5.6.7), formatted at most once per second per thread.
#pragma once

#include <string_view>

namespace velmoran::front {

std::string_view http_date();

}  // namespace velmoran::front
