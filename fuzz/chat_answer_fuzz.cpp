// A chat provider's response body is outside input. Input layout: the first
// line is the Content-Type value, the rest is the body; a first line that
// starts with "local:" reads the body in the local model's form (the rest of
// the line is the Content-Type). The body goes through the chat call's own
// answer reading, which must answer every input: an error with a message,
// or an answer from this provider whose online text is neither empty nor
// padded with white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chat/http_call.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  std::string_view content_type = eol == std::string_view::npos ? std::string_view() : input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);
  const bool online = !content_type.starts_with("local:");
  if (!online) content_type.remove_prefix(6);

  auto answer = velmora::read_chat_answer(body, content_type, online, "p1", "http://127.0.0.1/v1/chat/completions");
  if (!answer) {
    if (answer.error().message.empty()) std::abort();
    return 0;
  }
  if (answer->provider_id != "p1") std::abort();
  if (online) {
    if (answer->text.empty()) std::abort();
    if (velmora::trim_ws(answer->text).size() != answer->text.size()) std::abort();
  } else if (answer->total_tokens != 0 || answer->finish_reason != "stop") {
    std::abort();
  }
  return 0;
}
