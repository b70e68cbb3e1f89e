#include "recorder.hpp"

#include "documents.hpp"

namespace fake {

void Recorder::record(RecordedRequest request) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  if (log_.size() == kCapacity) log_.pop_front();
  log_.push_back(std::move(request));
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::string Recorder::requests_json() const {
  std::string out = "[";
  std::lock_guard lock(mutex_);
  bool first = true;
  for (const auto& r : log_) {
    if (!first) out += ',';
    first = false;
    out += R"({"method":)";
    append_json_string(out, r.method);
    out += R"(,"target":)";
    append_json_string(out, r.target);
    out += R"(,"path":)";
    append_json_string(out, std::string_view(r.target).substr(0, r.target.find('?')));
    out += R"(,"headers":[)";
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      if (i != 0) out += ',';
      out += '[';
      append_json_string(out, r.headers[i].first);
      out += ',';
      append_json_string(out, r.headers[i].second);
      out += ']';
    }
    out += R"(],"body":)";
    append_json_string(out, r.body);
    out += '}';
  }
  out += ']';
  return out;
}

std::string Recorder::stats_json() const {
  std::string out = R"({"connections_opened":)";
  append_uint(out, connections_opened.load());
  out += R"(,"connections_closed":)";
  append_uint(out, connections_closed.load());
  out += R"(,"requests":)";
  append_uint(out, requests.load());
  out += R"(,"aborted_streams":)";
  append_uint(out, aborted_streams.load());
  out += '}';
  return out;
}

}  // namespace fake
