// Finding and reading the configuration file: at start-up, before logging is installed, and again
// on each reload.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"

namespace velmoran::config {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Follows symbolic links; a failing existence test (permissions, a too-long name) counts as
// "not there" so the search moves on.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// The XDG configuration home: $XDG_CONFIG_HOME when it is an absolute path (the XDG rules say
// to ignore a relative one), else ~/.config.
std::optional<fs::path> user_config_file() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / "velmoran" / "config.yaml";
}

// A configuration is a few KiB; anything near this is a wrong path (a device, a log file) that
// would otherwise be read until memory runs out.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

Result<std::string, ConfigError> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(ConfigError::file_read(os_error_text(errno)));
  std::string content;
  char buf[65536];
  for (;;) {
    if (content.size() > kMaxFileBytes) {
      ::close(fd);
      return unexpected(ConfigError::file_read("file is larger than the limit of " +
                                               std::to_string(kMaxFileBytes) + " bytes"));
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unexpected(ConfigError::file_read(os_error_text(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len >= s.size()) return false;
    for (std::size_t k = 1; k <= len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len + 1;
  }
  return true;
}

}  // namespace

Result<Config, ConfigError> Config::load(std::string_view path) {
  const std::string given(path);
  if (entry_exists(given)) return load_from_file(given);

  const std::string bundled = "config/default.yaml";
  if (entry_exists(bundled)) {
    log::config().info("Using default configuration from: {}", debug_quote(bundled));
    return load_from_file(bundled);
  }

  if (auto user = user_config_file(); user && entry_exists(*user)) {
    log::config().info("Using user configuration from: {}", debug_quote(user->string()));
    return load_from_file(user->string());
  }

  return unexpected(ConfigError::not_found("Configuration file not found: " + debug_quote(given) +
                                           ". Create one from config/default.yaml"));
}

Result<Config, ConfigError> Config::load_from_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return unexpected(std::move(text).error());
  if (!valid_utf8(*text)) {
    return unexpected(ConfigError::file_read("stream did not contain valid UTF-8"));
  }
  auto config = from_yaml(*text);
  if (!config) return config;
  if (auto error = config->validate()) return unexpected(std::move(*error));
  return config;
}

}  // namespace velmoran::config
