// Built-in defaults of the text and list keys; the numeric ones sit beside their fields.
#include "config/config.hpp"

namespace velmoran::config {

std::string default_bind() {
  return "127.0.0.1:8080";
}
std::string default_upstream_url() {
  return "https://api.openai.com/v1";
}
std::string default_llm_endpoint() {
  return "http://localhost:8081/v1/chat/completions";
}
std::string default_model() {
  return "qwen2-vl-7b-instruct-q4_k_m";
}
std::vector<std::string> default_fast_local_intents() {
  return {"SHELL", "META"};
}
std::string default_ocr_engine() {
  return "tesseract";
}
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_cache_dir() {
  return ".cache/velmoran";
}
std::string default_log_level() {
  return "info";
}
std::string default_log_format() {
  return "pretty";
}

}  // namespace velmoran::config
