#include "app/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "app/cli.hpp"
#include "app/server.hpp"
#include "config/config.hpp"
#include "config/config_error.hpp"
#include "error/error.hpp"
#include "log/log.hpp"

namespace velmoran::app {
namespace {

int fail(const std::string& debug) {
  std::cerr << "Error: " << debug << '\n' << std::flush;
  return 1;
}

// NO_COLOR set to anything non-empty turns colours off; set but empty leaves them on.
bool colors_enabled() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

// Process hygiene before anything opens a file or socket.
void prepare_process() {
  // A log reader that goes away (a pipe into grep, a restarting log shipper) must not kill the
  // server: writes to it fail with EPIPE instead, and so do writes to departed peers.
  std::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor closed by the parent would be handed to the first file or socket opened,
  // and console lines would then be written into it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

int start(int argc, char** argv) {
  prepare_process();
  ParsedArgs parsed = parse_args(argc, argv, std::cout, std::cerr);
  std::cout.flush();
  if (!parsed.args) return parsed.exit_code;
  const Args& args = *parsed.args;

  // Logging does not exist yet: whatever the loader logs is discarded.
  auto cfg = config::Config::load(args.config);
  if (!cfg) return fail(cfg.error().debug());

  const std::string& filter_text = args.log_level ? *args.log_level : cfg->logging.level;
  log::Options options;
  options.filter = log::Filter::parse(filter_text).value_or(log::Filter{});
  options.color = colors_enabled();
  options.file = cfg->logging.file;
  if (auto installed = log::install(options); !installed) {
    std::cerr << installed.error() << '\n' << std::flush;
    return 101;
  }

  log::app().info("Starting VELMORAN v{}", kVersion);
  log::app().info("Configuration loaded from: {}", config::debug_quote(args.config));

  auto server = Server::create(std::move(cfg).value(), args.config);
  if (!server) return fail(server.error().debug());

  try {
    auto status = server->run();
    if (!status) return fail(status.error().debug());
    return *status;
  } catch (const std::system_error& ex) {
    // Only the creation of the worker threads throws here.
    std::cerr << "Failed building the Runtime: " << ex.what() << '\n' << std::flush;
    return 101;
  }
}

}  // namespace

int run_app(int argc, char** argv) {
  int status;
  try {
    status = start(argc, argv);
  } catch (const std::exception& ex) {
    status = fail(ex.what());
  }
  log::finish();
  return status;
}

}  // namespace velmoran::app
