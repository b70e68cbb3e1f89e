// Time to first event: N sequential streaming POSTs over one kept-alive connection, each timed
// from the request write to the first response bytes holding the API's first event ("data:" for
// chat, "event: message_start" for Anthropic Messages, "event: response.created" for OpenAI
// Responses). Prints one line:
//   ttfe n=N p50_us=X p99_us=Y max_us=Z errors=E
// Usage: bench_ttfe [--api chat|messages|responses] URL BODY_FILE [COUNT=500] [WARMUP=20]
// A URL without a path is sent the API's own (/v1/chat/completions, /v1/messages, /v1/responses).
//
// Plain blocking sockets and no HTTP library: a client that parses and buffers on its own would
// add its own time, and its own variance, to every figure. The answer must be a 200 with chunked
// framing and end with the API's last event ([DONE], message_stop, response.completed), as the
// fake model server and the proxies send it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What tells a stream of one API: where it is posted, its first event and its clean end.
struct ApiShape {
  std::string_view name;
  std::string_view path;
  std::string_view first;
  std::string_view last;
};

constexpr ApiShape kApis[] = {
    {"chat", "/v1/chat/completions", "data:", "data: [DONE]"},
    {"messages", "/v1/messages", "event: message_start", "event: message_stop"},
    {"responses", "/v1/responses", "event: response.created", "event: response.completed"},
};

struct Target {
  std::string host;
  int port = 80;
  std::string path;
};

bool parse_url(std::string_view url, Target& out) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  out.path = slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  out.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos)
    out.port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  return !out.host.empty() && out.port > 0;
}

int connect_to(const Target& t) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(t.port));
  const int one = 1;
  if (::inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr) != 1 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a response head says "transfer-encoding: chunked", in any case.
bool chunked(std::string head) {
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

// Whether `buf` holds `marker`, looking only at what may have arrived since `old_size` bytes.
bool arrived(const std::string& buf, std::size_t old_size, std::string_view marker) {
  const std::size_t from = old_size < marker.size() ? 0 : old_size - marker.size() + 1;
  return buf.find(marker, from) != std::string::npos;
}

// One stream: the microseconds to the first event, or a negative value on failure. The
// connection is kept only after a clean end of a chunked body.
double once(int fd, const std::string& request, const ApiShape& api, std::string& buf) {
  using clock = std::chrono::steady_clock;
  buf.clear();
  const auto start = clock::now();
  if (!write_all(fd, request)) return -1;
  double first = -1;
  bool head_seen = false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    const std::size_t old_size = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (!head_seen && buf.find("\r\n\r\n") != std::string::npos) {
      // Any other answer (an error with a length) would leave the loop below waiting forever.
      if (!buf.starts_with("HTTP/1.1 200") || !chunked(buf.substr(0, buf.find("\r\n\r\n"))))
        return -1;
      head_seen = true;
    }
    if (first < 0 && arrived(buf, old_size, api.first)) {
      first = std::chrono::duration<double, std::micro>(clock::now() - start).count();
    }
    if (buf.ends_with("\r\n0\r\n\r\n")) break;
  }
  return buf.find(api.last) != std::string::npos ? first : -1;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const ApiShape* api = &kApis[0];
  int arg = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--api") {
    api = nullptr;
    for (const auto& a : kApis) {
      if (a.name == argv[2]) api = &a;
    }
    arg = 3;
  }
  Target target;
  if (api == nullptr || argc < arg + 2 || !parse_url(argv[arg], target)) {
    std::fprintf(stderr,
                 "usage: bench_ttfe [--api chat|messages|responses] http://IP:PORT[/PATH] "
                 "BODY_FILE [COUNT] [WARMUP]\n");
    return 2;
  }
  if (target.path.empty() || target.path == "/") target.path = api->path;
  std::ifstream in(argv[arg + 1], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int count = argc > arg + 2 ? std::atoi(argv[arg + 2]) : 500;
  const int warmup = argc > arg + 3 ? std::atoi(argv[arg + 3]) : 20;
  const std::string request =
      "POST " + target.path + " HTTP/1.1\r\nhost: " + target.host +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  std::vector<double> samples;
  std::string buf;
  int errors = 0;
  int fd = -1;
  for (int i = 0; i < warmup + count; ++i) {
    if (fd < 0) fd = connect_to(target);
    const double us = fd < 0 ? -1 : once(fd, request, *api, buf);
    if (us < 0) {
      ++errors;
      if (fd >= 0) ::close(fd);
      fd = -1;
    } else if (i >= warmup) {
      samples.push_back(us);
    }
  }
  if (fd >= 0) ::close(fd);
  std::sort(samples.begin(), samples.end());
  std::printf("ttfe n=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f errors=%d\n", samples.size(),
              percentile(samples, 50), percentile(samples, 99),
              samples.empty() ? 0.0 : samples.back(), errors);
  return samples.empty() ? 1 : 0;
}
