// The process: command line, configuration, logging, then the server until it fails.
#pragma once

namespace velmoran::app {

// Runs the service and returns the process exit status: 0 after help or version, 2 for a usage
// error, 1 for a configuration or server error, 101 when logging or the worker threads cannot be
// set up; once serving, 0 after a drain (SIGTERM, SIGINT) and 128 + the signal's number when a
// second signal ended the drain.
int run_app(int argc, char** argv);

}  // namespace velmoran::app
