/*
 * Maps error codes to their names and merchant texts, and builds AppError values. The two switches
 * are the single source of those strings: from_code takes its message from error_code_text, and
 * text_form takes its prefix from error_code_name. The other constructors carry the caller's or
 * the system's message unchanged, so a code's fixed text does not appear in them by itself.
 */
#include "core/error.h"

namespace velmora {

// The switch has no default, so a compiler with switch warnings on can point out a new code that
// lacks a name. The return after it serves values outside the enum, such as 14, which falls in the
// gap between ParseError and IoError.
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::NoProvider: return "NoProvider";
    case ErrorCode::ProviderTimeout: return "ProviderTimeout";
    case ErrorCode::Provider401: return "Provider401";
    case ErrorCode::Provider429: return "Provider429";
    case ErrorCode::Provider5xx: return "Provider5xx";
    case ErrorCode::EmptyAnswer: return "EmptyAnswer";
    case ErrorCode::VisionUnsupported: return "VisionUnsupported";
    case ErrorCode::AllFailed: return "AllFailed";
    case ErrorCode::BadSignature: return "BadSignature";
    case ErrorCode::AppTooOld: return "AppTooOld";
    case ErrorCode::EmptyInput: return "EmptyInput";
    case ErrorCode::InvalidInput: return "InvalidInput";
    case ErrorCode::DbError: return "DbError";
    case ErrorCode::ParseError: return "ParseError";
    case ErrorCode::IoError: return "IoError";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Follows the same pattern as error_code_name: a new code needs a case here too, and a value
// outside the enum gets the text of Unknown.
std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::NoProvider: return "还没接好能写回复的 AI，先去【设置】里填一下钥匙";
    case ErrorCode::ProviderTimeout: return "AI 回复有点慢，请重试";
    case ErrorCode::Provider401: return "钥匙不对，去【设置】里重新填一下";
    case ErrorCode::Provider429: return "用得太快了，稍等几秒再试";
    case ErrorCode::Provider5xx: return "AI 那边有点卡，马上再试一次";
    case ErrorCode::EmptyAnswer:
      return "AI 没给最终答案（可能只返回了思考过程，或内容被审核拦截）。建议：到【设置】换一家非思考型供应商，"
             "或把其它模型优先级调高先顶上。";
    case ErrorCode::VisionUnsupported: return "这功能需要能看图的小模型，去【设置】开一个支持图画的";
    case ErrorCode::AllFailed: return "几个 AI 都试了没成功，过会儿再试";
    case ErrorCode::BadSignature: return "这个包不对，可能被改坏了，请重新下载一个";
    case ErrorCode::AppTooOld: return "这个包要新版本才能用，先升级一下软件";
    case ErrorCode::EmptyInput: return "先放一条评价进来哦";
    case ErrorCode::InvalidInput: return "这个操作不对哦";
    case ErrorCode::DbError: return "数据读写出了点小问题，稍后再试";
    case ErrorCode::ParseError: return "这个表格不对，把平台导出的表格拖进来就行";
    case ErrorCode::IoError: return "文件读写出了点问题，稍后再试";
    case ErrorCode::NotFound: return "找不到这条数据了，可能已被删除";
    case ErrorCode::Unknown: return "出了点小问题，稍后再试";
  }
  return "出了点小问题，稍后再试";
}

AppError AppError::make(ErrorCode code, std::string message, bool retryable) {
  return AppError{code, std::move(message), retryable};
}

// Only the listed codes get their fixed text. The default also takes codes that do have one:
// from_code(ErrorCode::NotFound) has an empty message, so a caller that wants words there has to
// supply them through make or not_found.
AppError AppError::from_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::BadSignature:
    case ErrorCode::AppTooOld:
    case ErrorCode::EmptyInput:
    case ErrorCode::InvalidInput:
    case ErrorCode::DbError:
    case ErrorCode::ParseError: return AppError{code, std::string(error_code_text(code)), false};
    default: return AppError{code, std::string(), false};
  }
}

// The message is the error category's own wording, not the merchant text for IoError.
AppError AppError::from_io(const std::error_code& ec) { return AppError{ErrorCode::IoError, ec.message(), false}; }

// what() is copied into the message, so the error may outlive the exception.
AppError AppError::from_io(const std::exception& e) { return AppError{ErrorCode::IoError, e.what(), false}; }

// These take the message as it stands; an empty one is not replaced by the code's fixed text.
AppError AppError::db_error(std::string m) { return {ErrorCode::DbError, std::move(m), false}; }
AppError AppError::io_error(std::string m) { return {ErrorCode::IoError, std::move(m), false}; }
AppError AppError::parse_error(std::string m) { return {ErrorCode::ParseError, std::move(m), false}; }
AppError AppError::invalid_input(std::string m) { return {ErrorCode::InvalidInput, std::move(m), false}; }
AppError AppError::empty_input(std::string m) { return {ErrorCode::EmptyInput, std::move(m), false}; }
AppError AppError::not_found(std::string m) { return {ErrorCode::NotFound, std::move(m), false}; }
AppError AppError::unknown(std::string m) { return {ErrorCode::Unknown, std::move(m), false}; }

// A DbError with message "disk full" gives "[DbError] disk full"; an empty message leaves
// "[DbError] " with its trailing space.
std::string AppError::text_form() const {
  std::string out = "[";
  out += error_code_name(code);
  out += "] ";
  out += message;
  return out;
}

}  // namespace velmora
