// One chat request to one provider over HTTP (libcurl): the wire forms
// (OpenAI-compatible chat completions online, "/api/chat" for a local model
// server), the request address rules, the POST itself and the reading of
// the answer into a ChatAnswer or an AppError.
//
// An HttpClient is one libcurl handle; the router makes one per candidate
// provider and reuses it for that provider's attempts, one at a time. The
// exchange itself runs on the chat loop (chat_loop.h), so the task that
// awaits it holds no thread. send_chat_completion never retries and never
// waits on its own; its exchange is bounded by chat_timing().request_timeout
// and ends early on interrupt_chat_calls().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/providers.h"
#include "core/error.h"
#include "util/task.h"

namespace velmora {

// Sampling values of one request; the floats go on the wire as the nearest
// doubles (0.7f is sent as 0.699999988079071), a non-finite one as null.
struct SamplingParams {
  float temperature = 0.7f;
  std::int32_t max_tokens = 220;
  float top_p = 0.9f;
};

// The result of a successful call.
struct ChatAnswer {
  std::string text;
  std::string provider_id;  // the provider that answered
  std::string finish_reason;
  std::int64_t total_tokens = 0;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // False when libcurl could not make a handle.
  bool valid() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }

 private:
  void* handle_;  // CURL*, owned
};

// Returns the online request address: base_url trimmed of white space, of
// trailing "/" and of every trailing "/v1", then "/v1/chat/completions".
std::string online_chat_url(std::string_view base_url);
// Returns the local-server address: base_url without trailing "/", then "/api/chat".
std::string local_chat_url(std::string_view base_url);

// Whether a redirect from one request address to another may be followed:
// only to the same host (letter case aside) over http or https, never from
// https to http, and to another port only with the step from http to https.
// A chat request carries the merchant's reviews and shop knowledge, so it
// must not be sent anywhere the merchant did not enter.
bool redirect_allowed(std::string_view from, std::string_view to);

// Returns the request body for the provider (online or local form).
std::string chat_request_body(const ProviderRecord& provider, std::string_view system_prompt,
                              std::string_view user_text, const std::vector<std::string>& images,
                              const SamplingParams& sampling);

// Sends one POST on the chat loop and returns the answer or the error that
// ends the call; the awaiting task holds no thread meanwhile.
Task<Result<ChatAnswer>> send_chat_completion_async(HttpClient& client, const ProviderRecord& provider,
                                                    std::string_view system_prompt, std::string_view user_text,
                                                    const std::vector<std::string>& images,
                                                    const SamplingParams& sampling);
// The same, run to its end on the calling thread.
Result<ChatAnswer> send_chat_completion(HttpClient& client, const ProviderRecord& provider,
                                        std::string_view system_prompt, std::string_view user_text,
                                        const std::vector<std::string>& images, const SamplingParams& sampling);

// Reads the body of an answer with a 2xx status: decoded by its byte-order
// mark or Content-Type charset when not UTF-8, read as JSON, the first
// choice's message content (the local form's "message" content) with
// tool-call blocks removed, its finish reason and the token count. A body
// that is not JSON answers the classified "解析 AI 回复失败（url）：…" error;
// an empty content answers the empty-answer error. A pure function of its
// arguments; the caller redacts the key from an error.
Result<ChatAnswer> read_chat_answer(std::string_view body, std::string_view content_type, bool online,
                                    std::string_view provider_id, std::string_view url);

// Returns the text without tool-call blocks (<tool_call ...</tool_call> and
// self-closing <tool_call .../>, any letter case), trimmed of white space.
std::string strip_tool_call_xml(std::string_view text);

// Returns a response body as UTF-8, decoded by a byte-order mark or else the
// charset its Content-Type names (UTF-8 when none or unknown); bad bytes
// become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace velmora
