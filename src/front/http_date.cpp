/*
 * Formats the current time into thread-local storage, so concurrent callers need no lock.
 */
#include "front/http_date.hpp"

#include <ctime>

namespace velmoran::front {

std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  // A later call on this thread may overwrite these bytes.
  return {text, len};
}

}  // namespace velmoran::front
