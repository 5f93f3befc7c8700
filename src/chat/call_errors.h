// Turning a failed chat exchange into the AppError the router acts on. Two
// kinds of failure: the HTTP client's own (no connection, time-out, a body
// that cannot be read or decoded) and a provider's bad answer (an HTTP
// error status, an empty reply, a key that cannot be sent). The retryable
// flag of the result is what the router's retry decision reads.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora {

// A failure of the HTTP client, as the chat call saw it.
struct ChatClientError {
  int curl_code = 0;        // libcurl's result code; 0 for a body that could not be decoded
  int os_errno = 0;         // the last operating-system error of the transfer, 0 when none
  std::string description;  // the client's one-line description, shown as it is
};

// Returns ProviderTimeout (retryable) when the exchange timed out, else
// Unknown carrying the description.
AppError classify_chat_error(const ChatClientError& error);

// Returns the error of a provider's answer with a status outside 200..299:
// 401, 429, 5xx, an address complaint (body naming a URL or
// "InvalidParameter"), or the generic one with the status and the body.
AppError http_status_error(long status, std::string_view body_text, std::string_view model_id);

// Returns the EmptyAnswer error naming the finish reason.
AppError empty_answer_error(std::string_view finish_reason);

// Returns the ParseError for a key that holds a control character.
AppError key_character_error();

}  // namespace velmora
