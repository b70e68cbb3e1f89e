// The writers of each API, behind the dispatch of documents.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "documents.hpp"

namespace fake {

// Pieces of at most `size` bytes, never splitting a UTF-8 sequence.
std::vector<std::string> fragments(std::string_view text, std::size_t size);

namespace chat {

void append_completion(std::string& out, std::string_view model, bool tool_call, Usage usage);
EventStream scripted_events(std::string_view model, int chunks, bool tool_call, bool with_usage,
                            Usage usage);
void append_tool_step_completion(std::string& out, std::string_view model, const ToolStep& step,
                                 Usage usage);
EventStream tool_step_events(std::string_view model, const ToolStep& step, bool with_usage,
                             Usage usage);
void append_error(std::string& out, int status);
void append_context_error(std::string& out);

}  // namespace chat

// An answer in neither API's terms, for the APIs that write text and calls as blocks or items
// of one list: an optional text, then an optional call.
struct Reply {
  std::string model;
  Usage usage;
  bool has_text = false;
  std::vector<std::string> text;    // the text, one piece per streamed event
  std::size_t scripted_pieces = 0;  // or, when not empty, "tok1".."tokN", made when sent
  bool has_call = false;
  std::string call_id;
  std::string call_name;
  std::string arguments;                     // JSON text
  std::vector<std::string> argument_pieces;  // one per streamed event

  std::size_t piece_count() const { return text.empty() ? scripted_pieces : text.size(); }
  void append_piece(std::string& out, std::size_t index) const;
  std::string full_text() const;
};

namespace messages {

void append_document(std::string& out, const Reply& reply);
EventStream events(Reply reply);
void append_error(std::string& out, int status);
void append_context_error(std::string& out);

}  // namespace messages

namespace responses {

void append_document(std::string& out, const Reply& reply);
EventStream events(Reply reply);
void append_error(std::string& out, int status);
void append_context_error(std::string& out);

}  // namespace responses

}  // namespace fake
