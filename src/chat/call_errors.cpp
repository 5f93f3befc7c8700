/*
 * Maps each kind of chat failure to an error code, a message for the user and, where
 * AppError::make is used, an explicit retry flag. Time-outs, 429 and 5xx are marked retryable; 401
 * and an empty answer are not, since the same request would likely fail again.
 */
#include "chat/call_errors.h"

#include <curl/curl.h>

#include <cerrno>

#include "util/text.h"

namespace velmora {

AppError classify_chat_error(const ChatClientError& error) {
  // A connect that the system itself times out reaches libcurl as another code, so errno is
  // checked as well.
  if (error.curl_code == CURLE_OPERATION_TIMEDOUT || error.os_errno == ETIMEDOUT)
    return AppError::make(ErrorCode::ProviderTimeout, "AI 回复有点慢，请重试", true);
  return AppError::unknown(error.description);
}

AppError http_status_error(long status, std::string_view body_text, std::string_view model_id) {
  if (status == 401)
    return AppError::make(ErrorCode::Provider401, "钥匙不对（HTTP 401），请检查 API Key 是否复制完整", false);
  if (status == 429) return AppError::make(ErrorCode::Provider429, "请求太频繁（HTTP 429），稍等几秒再试", true);
  if (status >= 500 && status <= 599)
    return AppError::make(ErrorCode::Provider5xx, "AI 服务内部错误（HTTP 5xx），请稍后再试", true);

  // Only ASCII letters are lowered, which leaves UTF-8 bytes intact; "URL" and "Url" both match,
  // while "InvalidParameter" is sought in the original spelling.
  std::string lower(body_text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("url") != std::string::npos || body_text.find("InvalidParameter") != std::string_view::npos) {
    std::string message =
        "地址格式不对（HTTP 400）：请把‘地址’末尾的 /v1 去掉，例如填到 /compatible-mode 即可，不要填 /compatible-mode/v1";
    // The whole trimmed ID must match: " qwen " gets the hint, "qwen-max" does not.
    if (trim_ws(model_id) == "qwen")
      message += "；另外你当前模型 ID 填的是 'qwen'，百炼通常需要填 'qwen-max'、'qwen-plus' 或 'qwen-turbo'";
    return AppError::unknown(std::move(message));
  }
  return AppError::unknown("AI 返回错误（HTTP " + std::to_string(status) + "）：" + std::string(body_text));
}

AppError empty_answer_error(std::string_view finish_reason) {
  return AppError::make(ErrorCode::EmptyAnswer,
                        "AI 没返回最终答案（结束原因：" + std::string(finish_reason) +
                            "）。常见原因：①该供应商是「思考模型」只给了推理过程没给结论；②输出被内容审核拦截；③token "
                            "用完被截断。建议：到【设置】换一家非思考型供应商，或换个问法重试。",
                        false);
}

AppError key_character_error() {
  return AppError::parse_error("API 钥匙含有非法字符（可能是复制时带了空格或换行），请重新复制一遍");
}

}  // namespace velmora
