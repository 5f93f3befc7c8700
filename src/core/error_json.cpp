// The JSON-written forms of AppError. They live apart from error.cpp, which
// stays at the very bottom of the tree, so that the JSON writer of util/ may
// itself report errors.
#include "core/error.h"
#include "util/json.h"

namespace velmora {

std::string AppError::to_json() const {
  std::string out = "{";
  json_write_str_field(out, true, "message", message);
  out += ",\"retryable\":";
  out += retryable ? "true" : "false";
  out += '}';
  return out;
}

std::string AppError::debug_string() const {
  std::string out = "AppError { code: ";
  out += error_code_name(code);
  out += ", message: ";
  json_write_string(out, message);
  out += ", retryable: ";
  out += retryable ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace velmora
