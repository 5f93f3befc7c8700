/*
 * Sends one chat prompt to one provider and turns what comes back into an answer or an error.
 * send_chat_completion_async builds the address, header line and body, post_json runs the exchange
 * hop by hop on the chat loop, and read_chat_answer reads a 2xx body. While post_json is
 * suspended, libcurl's callbacks fill a BodySink in its frame, which it reads again only once the
 * loop has handed the result back. Messages that may quote a server or an address go through
 * redact before they leave.
 */
#include "chat/http_call.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "chat/call_errors.h"
#include "chat/call_loop.h"
#include "chat/timing.h"
#include "util/json.h"
#include "util/key_protection.h"
#include "util/text.h"

namespace velmora {

namespace {

// libcurl's global set-up has to come before the first easy handle. call_once lets clients be
// constructed on several threads at once and still runs it a single time.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The charset parameter of a Content-Type value, lower-cased; "" when none.
std::string charset_of(std::string_view content_type) {
  // Example: "text/html; charset=GBK" is lower-cased, the search stops at "charset", the "=" is
  // stepped over and "gbk" is returned. A quoted value loses its quotes, because the opening one
  // is skipped and the closing one ends the scan.
  std::string lower = ascii_lower(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
      bool quoted = i < lower.size() && lower[i] == '"';
      if (quoted) ++i;
      std::size_t end = i;
      while (end < lower.size() && lower[end] != ';' && lower[end] != '"' && lower[end] != ' ' && lower[end] != '\t')
        ++end;
      return lower.substr(i, end - i);
    }
    // No "=" followed, so this was not the parameter. The search resumes past the word, which
    // guarantees progress.
    pos = i;
  }
  return {};
}

// An absent charset counts as UTF-8, so such bodies skip the ICU conversion.
bool is_utf8_name(std::string_view charset) { return charset.empty() || charset == "utf-8" || charset == "utf8"; }

std::string lossy_utf8(std::string_view bytes) { return encode_utf8(collect_chars(bytes)); }

// Converts bytes from a named charset; none when ICU does not know it.
std::optional<std::string> convert_with_icu(std::string_view bytes, const char* charset) {
  // ICU takes lengths as int32_t; a longer body would be cut or turned negative by the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset, &status);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  // Closed before the status is examined, so a failed conversion releases the converter too.
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool has_bom(std::string_view body) {
  return body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE");
}

// Bounds on what an answer may cost in memory: a body that is parsed (any
// online 2xx answer, every local-server answer) is read up to
// kMaxAnswerBytes, and the transfer ends when it grows beyond; of an error
// body only the first kErrorExcerptBytes are kept, then the transfer ends.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
constexpr std::size_t kErrorExcerptBytes = 2048;
constexpr std::string_view kExcerptMark = "…（内容过长，只显示开头）";
// Redirects followed at most, each checked by redirect_allowed.
constexpr int kMaxRedirects = 5;

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
  bool cut = false;  // an error body cut to its excerpt
};

// What the write callback fills; the callbacks never let an exception reach
// libcurl's C frames: they record it and end the transfer.
struct BodySink {
  // Lets on_body ask for the status of the response whose bytes it is receiving.
  CURL* handle = nullptr;
  bool every_status_parsed = false;  // a local server: the status is not examined
  std::string body;
  bool cut = false;        // an error body reached its excerpt size
  bool too_large = false;  // a body to parse outgrew kMaxAnswerBytes
  bool failed = false;     // a callback caught an exception (out of memory)
};

// Called by libcurl for each piece of a body while post_json is suspended. The status decides the
// limit: with every_status_parsed unset, a 404 body is held to 2048 bytes and a 200 body to 4 MiB.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool excerpt_only = !sink->every_status_parsed && (status < 200 || status > 299);
    const std::size_t limit = excerpt_only ? kErrorExcerptBytes : kMaxAnswerBytes;
    // Earlier calls kept the body within the limit, so the subtraction cannot wrap, and no sum can
    // overflow. With 2000 bytes held of 2048, a piece of 48 still fits; one of 49 adds its first
    // 48 and ends the transfer.
    if (n > limit - sink->body.size()) {
      if (excerpt_only) {
        sink->body.append(data, limit - sink->body.size());
        sink->cut = true;
      } else {
        sink->too_large = true;
      }
      return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    sink->body.append(data, n);
    return n;
  } catch (...) {
    sink->failed = true;
    return 0;
  }
}

// libcurl polls this during a transfer, even when no bytes move. A non-zero return ends it with
// CURLE_ABORTED_BY_CALLBACK, which send_chat_completion_async reports as an interruption if the
// flag is still set.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  try {
    return chat_calls_interrupted() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// Returns the first bytes of an error body, at most kErrorExcerptBytes and
// never splitting a UTF-8 character (an even count for UTF-16 with a BOM).
std::string_view excerpt_bytes(std::string_view body) {
  std::size_t end = std::min(body.size(), kErrorExcerptBytes);
  // Clearing the lowest bit keeps whole two-byte units: an end of 2047 becomes 2046.
  if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) return body.substr(0, end & ~std::size_t{1});
  // Step back over a character whose bytes do not all fit.
  std::size_t lead = end;
  // Four steps are enough, as no UTF-8 character is longer. Example with three-byte characters and
  // end 2048: the last two bytes belong to a character starting at 2046, which needs 2049, so 2046
  // bytes are returned.
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(body[lead - 1]);
    if ((c & 0xC0) != 0x80) {
      --lead;
      // The length comes from the lead byte's high bits. A byte that is no valid lead counts as
      // one byte, so it is kept and left to the decoder.
      std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return body.substr(0, lead + need <= end ? end : lead);
    }
    --lead;
  }
  // Reached for an empty body or a run of continuation bytes without a lead; there is no character
  // boundary to respect, so the plain cut stands.
  return body.substr(0, end);
}

// Frees a header list after wiping each line's copy (one holds the key).
struct SlistFree {
  void operator()(curl_slist* l) const {
    // The wipe needs its own pass, because curl_slist_free_all releases the nodes and their
    // strings together. strlen finds the length, as the list stores plain C strings.
    for (curl_slist* n = l; n; n = n->next)
      if (n->data) OPENSSL_cleanse(n->data, std::strlen(n->data));
    curl_slist_free_all(l);
  }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};

// Returns "scheme://host:port" of an address, or "?" when it does not parse.
std::string address_origin(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  // The extra flag accepts schemes libcurl cannot transfer, so a refused redirect to one can still
  // be named in the error. Path, query and user part are left out of the result.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "?";
  auto part = [&](CURLUPart which, unsigned flags) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, flags) != CURLUE_OK || !raw) return std::string();
    // curl_url_get hands over an allocated string; owning it first frees it even if the copy below
    // throws.
    std::unique_ptr<char, CurlStrFree> owned(raw);
    return std::string(raw);
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // An unknown scheme has no default port, and then the colon is left out as well.
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Parses the address without guessing a scheme; only http and https pass.
std::expected<std::string, ChatClientError> checked_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::unexpected(ChatClientError{CURLE_OUT_OF_MEMORY, 0, "构建请求失败（" + url + "）：内存不足"});
  // With no flags set, an address without a scheme is an error instead of being completed, and an
  // unsupported scheme already fails here.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK)
    return std::unexpected(ChatClientError{CURLE_URL_MALFORMAT, 0,
                                           "构建请求失败（" + url + "）：地址无效（" + curl_url_strerror(rc) + "）"});
  char* raw_scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  // Takes ownership before the result is tested, so each return below frees the string.
  std::unique_ptr<char, CurlStrFree> scheme(raw_scheme);
  std::string s = rc == CURLUE_OK && scheme ? ascii_lower(scheme.get()) : std::string();
  if (s != "http" && s != "https")
    return std::unexpected(ChatClientError{CURLE_UNSUPPORTED_PROTOCOL, 0,
                                           "构建请求失败（" + url + "）：地址只能以 http:// 或 https:// 开头"});
  // Reads the address back from the parser, so the request uses the form libcurl has parsed, not
  // the text as entered.
  char* raw_full = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &raw_full, 0);
  std::unique_ptr<char, CurlStrFree> full(raw_full);
  if (rc != CURLUE_OK || !full)
    return std::unexpected(ChatClientError{CURLE_URL_MALFORMAT, 0,
                                           "构建请求失败（" + url + "）：地址无效（" + curl_url_strerror(rc) + "）"});
  return std::string(full.get());
}

using PostResult = std::expected<HttpResponse, ChatClientError>;

// One POST of a JSON body on the chat loop; the whole exchange is bounded by
// the time-out.
Task<PostResult> post_json(HttpClient& client, const std::string& url, const std::string& body,
                           const std::optional<SecretString>& auth_header, bool every_status_parsed) {
  auto target = checked_url(url);
  if (!target) co_return std::unexpected(target.error());
  if (!client.valid())
    co_return std::unexpected(
        ChatClientError{CURLE_FAILED_INIT, 0, "发送请求失败（" + url + "）：无法创建 HTTP 客户端"});

  CURL* h = static_cast<CURL*>(client.handle());
  // Clears the options of the previous attempt on this handle, among them a GET left by a followed
  // redirect.
  curl_easy_reset(h);
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  // A header name without a value removes the header. Otherwise libcurl may announce a larger body
  // with "Expect: 100-continue" and pause for the server's consent before sending it.
  list = curl_slist_append(list, "Expect:");
  if (auth_header) list = curl_slist_append(list, auth_header->c_str());
  std::unique_ptr<curl_slist, SlistFree> headers(list);

  HttpResponse resp;
  BodySink sink;
  sink.handle = h;
  sink.every_status_parsed = every_status_parsed;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The handle outlives this call: drop every pointer into this frame on the way out.
  struct DropPointers {
    CURL* h;
    // Declared after the header list, sink and error buffer, so it is destroyed before them and
    // the handle never points at freed memory. It also runs on each early co_return.
    ~DropPointers() {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    }
  } drop_pointers{h};
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which would act on the whole
  // multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every transfer shares the loop's connection cache: close each connection
  // after its exchange, so none is kept between providers or calls.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the body must stay alive and unchanged until
  // the last hop ends. The explicit size spares it a strlen.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Progress reporting is off by default; without this line on_progress would never be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  // The time-out covers the whole exchange, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + chat_timing().request_timeout;
  std::string current = *target;
  CURLcode rc = CURLE_OK;
  long os_errno = 0;
  for (int hop = 0;; ++hop) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    // Zero means no time-out to libcurl, so a deadline already passed is sent as 1 ms and the hop
    // fails promptly.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left > 0 ? static_cast<long>(left) : 1L);
    // Drops the redirect's own body, so only the final response is returned. too_large and failed
    // need no reset: either one ends the loop.
    sink.body.clear();
    sink.cut = false;
    errbuf[0] = '\0';
    // The coroutine is suspended here while the loop owns the handle; neither the handle nor the
    // sink may be used before it resumes.
    rc = static_cast<CURLcode>(co_await perform_on_chat_loop(h));
    os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // Stays 0 when the transfer ended before any response arrived.
    resp.status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    // A write error caused by the excerpt limit is no failure: a redirect whose body passed 2048
    // bytes still has a usable status and target.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) break;
    const long st = resp.status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) break;
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) break;
    // Copied at once, since the string belongs to the handle and the next transfer replaces it.
    // libcurl has already resolved a relative Location into a full address.
    std::string next = location;
    // hop counts the redirects already followed. Values 0 to 4 let five through, and the sixth
    // stops here, after six requests in all.
    if (hop == kMaxRedirects)
      co_return std::unexpected(
          ChatClientError{CURLE_TOO_MANY_REDIRECTS, 0,
                          "发送请求失败（" + url + "）：转向超过 " + std::to_string(kMaxRedirects) + " 次，已停止"});
    // Compared with the address just used, not the first one: after a step from http to https, a
    // later hop back to http is refused.
    if (!redirect_allowed(current, next))
      co_return std::unexpected(
          ChatClientError{CURLE_TOO_MANY_REDIRECTS, 0,
                          "发送请求失败（" + url + "）：服务器要求转到另一个地址（" + address_origin(next) +
                              "），为保护提问内容已拒绝；只接受同一主机内的转向，且不能从 https 转到 http"});
    // As browsers and libcurl do: 301, 302 and 303 go on as GET, 307 and 308 repeat the POST.
    if (st == 301 || st == 302 || st == 303) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    current = std::move(next);
  }
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) resp.content_type = ct;

  // on_body reports its own stops to libcurl as a write error, so the flags are tested before rc;
  // otherwise the message would name a write failure instead of the cause.
  if (sink.failed)
    co_return std::unexpected(ChatClientError{CURLE_OUT_OF_MEMORY, 0, "读取 AI 回复失败（" + url + "）：内存不足"});
  if (sink.too_large)
    co_return std::unexpected(ChatClientError{
        0, 0,
        "读取 AI 回复失败（" + url + "）：回复内容超过 " + std::to_string(kMaxAnswerBytes >> 20) + " MiB，已停止接收"});
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;  // the excerpt is all that is wanted
  resp.body = std::move(sink.body);
  resp.cut = sink.cut;
  // The error buffer holds details of this particular failure, but libcurl may leave it empty;
  // then the general text for the code is used.
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    co_return std::unexpected(
        ChatClientError{static_cast<int>(rc), static_cast<int>(os_errno), "发送请求失败（" + url + "）：" + why});
  }
  co_return resp;
}

// Replaces every occurrence of the key in an error's message by its mask,
// also where a server echoed it JSON-escaped or percent-encoded.
AppError redact(AppError e, std::string_view key) {
  // Local calls and providers without a key arrive here with an empty one, and there is nothing to
  // mask.
  if (key.empty()) return e;
  e.message = redact_secret(e.message, key, mask_api_key(key));
  return e;
}

Json sampling_number(float v) { return Json(static_cast<double>(v)); }

}  // namespace

bool redirect_allowed(std::string_view from, std::string_view to) {
  struct Parts {
    std::string scheme, host, port;
  };
  auto parse = [](std::string_view url) -> std::optional<Parts> {
    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return std::nullopt;
    Parts p;
    for (auto [which, flags, out] :
         {std::tuple{CURLUPART_SCHEME, 0u, &p.scheme}, std::tuple{CURLUPART_HOST, 0u, &p.host},
          std::tuple{CURLUPART_PORT, unsigned{CURLU_DEFAULT_PORT}, &p.port}}) {
      char* raw = nullptr;
      if (curl_url_get(u.get(), which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
      std::unique_ptr<char, CurlStrFree> owned(raw);
      *out = ascii_lower(raw);
    }
    return p;
  };
  auto a = parse(from);
  auto b = parse(to);
  if (!a || !b || a->host != b->host) return false;
  // Only the target needs this test: with equal schemes it covers the source too, and the upgrade
  // case names both.
  if (b->scheme != "http" && b->scheme != "https") return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return a->scheme == "http" && b->scheme == "https";  // an upgrade; never https to http
}

// A failed curl_easy_init leaves the handle null. Construction still succeeds, and post_json turns
// the null into an error through valid().
HttpClient::HttpClient() {
  ensure_curl_global();
  handle_ = curl_easy_init();
}

// No exchange may still be running on the handle, as the loop would go on using it.
HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string online_chat_url(std::string_view base_url) {
  std::string s(trim_ws(base_url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  while (s.ends_with("/v1")) s.resize(s.size() - 3);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/v1/chat/completions";
}

// Unlike the online form, this neither trims white space nor removes a "/v1".
std::string local_chat_url(std::string_view base_url) {
  std::string s(base_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/api/chat";
}

// Builds the two messages first, as both forms share them, then branches on is_offline for the
// place and names of the sampling values.
std::string chat_request_body(const ProviderRecord& provider, std::string_view system_prompt,
                              std::string_view user_text, const std::vector<std::string>& images,
                              const SamplingParams& sampling) {
  Json user_content;
  // Images go out only when the model is marked multimodal. The content is then an array, text
  // part first and images in their given order; otherwise it is a plain string and the images are
  // dropped.
  if (!images.empty() && provider.modality == "multimodal") {
    user_content = Json::array();
    Json text_part = Json::object();
    text_part["type"] = "text";
    text_part["text"] = std::string(user_text);
    user_content.push_back(std::move(text_part));
    for (const auto& image : images) {
      Json url = Json::object();
      url["url"] = image;
      Json part = Json::object();
      part["type"] = "image_url";
      part["image_url"] = std::move(url);
      user_content.push_back(std::move(part));
    }
  } else {
    user_content = std::string(user_text);
  }
  Json system_message = Json::object();
  system_message["role"] = "system";
  system_message["content"] = std::string(system_prompt);
  Json user_message = Json::object();
  user_message["role"] = "user";
  user_message["content"] = std::move(user_content);
  Json messages = Json::array();
  messages.push_back(std::move(system_message));
  messages.push_back(std::move(user_message));

  Json body = Json::object();
  body["model"] = provider.model_id;
  body["messages"] = std::move(messages);
  // Any value but 1 means online. send_chat_completion_async makes the same test to choose the
  // address and header, so the two must change together.
  if (provider.is_offline == 1) {
    body["stream"] = false;
    Json options = Json::object();
    options["temperature"] = sampling_number(sampling.temperature);
    options["num_predict"] = sampling.max_tokens;
    options["top_p"] = sampling_number(sampling.top_p);
    body["options"] = std::move(options);
    return json_dump(body);
  }
  body["temperature"] = sampling_number(sampling.temperature);
  body["max_tokens"] = sampling.max_tokens;
  body["top_p"] = sampling_number(sampling.top_p);
  // read_chat_answer parses the body as one JSON document, which a streamed reply would not be.
  body["stream"] = false;
  // Lower-cased so that "Qwen" and "qwen" match alike. The first match wins:
  // "deepseek-r1-distill-qwen-7b" gets the thinking field and no chat_template_kwargs.
  std::string model = lower_case(provider.model_id);
  if (model.find("deepseek") != std::string::npos) {
    Json thinking = Json::object();
    thinking["type"] = "disabled";
    body["thinking"] = std::move(thinking);
  } else if (model.find("qwen") != std::string::npos) {
    Json kwargs = Json::object();
    kwargs["enable_thinking"] = false;
    body["chat_template_kwargs"] = std::move(kwargs);
  }
  return json_dump(body);
}

// A byte-order mark outranks the header's charset. Each conversion that fails falls through to the
// next choice, and the last one, lossy UTF-8, always yields text.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return lossy_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF"))
    if (auto s = convert_with_icu(body.substr(2), "UTF-16BE")) return *s;
  if (body.starts_with("\xFF\xFE"))
    if (auto s = convert_with_icu(body.substr(2), "UTF-16LE")) return *s;
  std::string charset = charset_of(content_type);
  if (!is_utf8_name(charset))
    if (auto s = convert_with_icu(body, charset.c_str())) return *s;
  return lossy_utf8(body);
}

Result<ChatAnswer> read_chat_answer(std::string_view body, std::string_view content_type, bool online,
                                    std::string_view provider_id, std::string_view url) {
  // A body in unmarked UTF-8 is parsed straight from its bytes, which spares a converted copy.
  const bool decode = has_bom(body) || !is_utf8_name(charset_of(content_type));
  auto doc = decode ? json_parse(decode_body_text(body, content_type)) : json_parse(body);
  if (!doc)
    return fail(
        classify_chat_error(ChatClientError{0, 0, "解析 AI 回复失败（" + std::string(url) + "）：" + doc.error()}));

  // The local form returns early: its content is neither trimmed nor stripped, missing content
  // gives an empty text rather than an error, and the finish reason and token count are fixed
  // values.
  if (!online) {
    std::string content;
    if (const Json* message = json_object_get(*doc, "message"))
      if (const Json* c = json_object_get(*message, "content"); c && c->is_string()) content = c->get<std::string>();
    return ChatAnswer{std::move(content), std::string(provider_id), "stop", 0};
  }

  // A missing or mistyped field keeps its default instead of failing the parse, so an answer
  // without choices ends as the empty-answer error with "stop".
  std::string content;
  std::string finish = "stop";
  if (const Json* choices = json_object_get(*doc, "choices"); choices && choices->is_array() && !choices->empty()) {
    const Json& first = (*choices)[0];
    if (const Json* message = json_object_get(first, "message"))
      if (const Json* c = json_object_get(*message, "content"); c && c->is_string()) content = c->get<std::string>();
    if (const Json* f = json_object_get(first, "finish_reason"); f && f->is_string()) finish = f->get<std::string>();
  }
  std::int64_t tokens = 0;
  if (const Json* usage = json_object_get(*doc, "usage"))
    if (const Json* t = json_object_get(*usage, "total_tokens"))
      if (auto v = json_to_i64(*t)) tokens = *v;

  // Emptiness is tested after stripping, so a reply made only of tool-call blocks also counts as
  // empty. The finish reason goes with the error.
  std::string text = strip_tool_call_xml(trim_ws(content));
  if (text.empty()) return fail(empty_answer_error(finish));
  return ChatAnswer{std::move(text), std::string(provider_id), std::move(finish), tokens};
}

// The coroutine keeps references and views of its arguments across the suspension, so the client,
// provider, texts and images must all outlive the returned task's completion.
Task<Result<ChatAnswer>> send_chat_completion_async(HttpClient& client, const ProviderRecord& provider,
                                                    std::string_view system_prompt, std::string_view user_text,
                                                    const std::vector<std::string>& images,
                                                    const SamplingParams& sampling) {
  if (chat_calls_interrupted()) co_return fail(chat_interrupted_error());
  const bool online = provider.is_offline != 1;

  // The header line is built in place (no temporaries holding the key) and
  // wiped when the call ends.
  std::optional<SecretString> auth_header;
  // Points into provider.api_key, not into a copy, and stays empty for local calls and blank keys;
  // those requests carry no Authorization header.
  std::string_view key;
  if (online) {
    if (provider.key_error) co_return fail(*provider.key_error);
    if (provider.api_key) key = trim_ws(*provider.api_key);
    if (!key.empty()) {
      constexpr std::string_view kName = "Authorization: ";
      constexpr std::string_view kScheme = "Bearer ";
      SecretString line;
      // Reserves the exact length, 15 + 7 + 40 = 62 for a 40-character key, so no append
      // reallocates and leaves part of the key in a released buffer.
      line.reserve(kName.size() + kScheme.size() + key.size());
      line.append(kName).append(kScheme).append(key);
      // A line break inside the key would end the header line early, so control characters other
      // than tab are refused. unsigned char keeps bytes from 0x80 up from looking negative and
      // failing the test.
      for (unsigned char c : std::string_view(line).substr(kName.size()))
        if ((c < 0x20 && c != '\t') || c == 0x7F) co_return fail(key_character_error());
      auth_header = std::move(line);
    }
  }

  const std::string url = online ? online_chat_url(provider.base_url) : local_chat_url(provider.base_url);
  const std::string body = chat_request_body(provider, system_prompt, user_text, images, sampling);
  auto resp = co_await post_json(client, url, body, auth_header, !online);
  if (!resp) {
    // Both conditions are needed: the same code also results when on_progress catches an
    // exception, and that is classified like other transfer errors.
    if (resp.error().curl_code == CURLE_ABORTED_BY_CALLBACK && chat_calls_interrupted())
      co_return fail(chat_interrupted_error());
    co_return fail(redact(classify_chat_error(resp.error()), key));
  }

  if (resp->status < 200 || resp->status > 299) {
    std::string text = resp->cut ? decode_body_text(excerpt_bytes(resp->body), resp->content_type)
                                 : decode_body_text(resp->body, resp->content_type);
    if (resp->cut) {
      // The cut may have fallen inside an echoed key.
      if (!key.empty()) text = redact_secret(text, key, mask_api_key(key), true);
      // Added after the redaction, so that the cut is still the end of the text while a partial
      // key is being looked for.
      text += kExcerptMark;
    }
    // Redacts the finished message, which covers text that http_status_error took from the
    // response as well as an excerpt already treated above.
    co_return fail(redact(http_status_error(resp->status, text, provider.model_id), key));
  }

  auto answer = read_chat_answer(resp->body, resp->content_type, online, provider.id, url);
  if (!answer) co_return fail(redact(std::move(answer.error()), key));
  co_return std::move(*answer);
}

// Blocks until the exchange is over, so the references and views handed to the coroutine stay
// valid throughout.
Result<ChatAnswer> send_chat_completion(HttpClient& client, const ProviderRecord& provider,
                                        std::string_view system_prompt, std::string_view user_text,
                                        const std::vector<std::string>& images, const SamplingParams& sampling) {
  return run_blocking(send_chat_completion_async(client, provider, system_prompt, user_text, images, sampling));
}

// Example: "a<tool_call>x</tool_call>b<TOOL_CALL/>c" becomes "abc". The lazy match stops at the
// first closing tag, which keeps text between two blocks; an opening tag that is never closed
// stays in the text.
std::string strip_tool_call_xml(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 pattern(R"((?is)<tool_call[\s\S]*?</tool_call>|<tool_call[^>]*/>)", options);
  // The pattern is a constant, so a failure to compile is a programming error and not a matter of
  // input; the process stops instead of passing tool calls on.
  if (!pattern.ok()) {
    std::fputs("strip_tool_call_xml: regex compile failed\n", stderr);
    std::abort();
  }
  std::string out(text);
  RE2::GlobalReplace(&out, pattern, "");
  return std::string(trim_ws(out));
}

}  // namespace velmora
