// A chat provider's response body is outside input. Input layout: the first
// line is the Content-Type value, the rest is the body. The body is decoded
// as the chat call decodes it, read as JSON, and the message content goes
// through the tool-call stripping; none of it may crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/chat_http.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  std::string_view content_type = eol == std::string_view::npos ? std::string_view() : input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);

  std::string decoded = velmora::decode_body_text(body, content_type);
  (void)velmora::strip_tool_call_xml(decoded);
  auto doc = velmora::json_parse(decoded);
  if (!doc) return 0;
  const velmora::Json* choices = velmora::json_object_get(*doc, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    if (const velmora::Json* message = velmora::json_object_get((*choices)[0], "message"))
      if (const velmora::Json* c = velmora::json_object_get(*message, "content"); c && c->is_string())
        (void)velmora::strip_tool_call_xml(c->get<std::string>());
  }
  if (const velmora::Json* usage = velmora::json_object_get(*doc, "usage"))
    if (const velmora::Json* t = velmora::json_object_get(*usage, "total_tokens")) (void)velmora::json_to_i64(*t);
  return 0;
}
