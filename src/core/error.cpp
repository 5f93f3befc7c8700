#include "core/error.h"

namespace velmora {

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

AppError AppError::make(ErrorCode code, std::string message, bool retryable) {
  return AppError{code, std::move(message), retryable};
}

AppError AppError::from_code(ErrorCode code) {
  std::string_view text;
  switch (code) {
    case ErrorCode::BadSignature: text = "这个包不对，可能被改坏了，请重新下载一个"; break;
    case ErrorCode::AppTooOld: text = "这个包要新版本才能用，先升级一下软件"; break;
    case ErrorCode::EmptyInput: text = "先放一条评价进来哦"; break;
    case ErrorCode::InvalidInput: text = "这个操作不对哦"; break;
    case ErrorCode::DbError: text = "数据读写出了点小问题，稍后再试"; break;
    case ErrorCode::ParseError: text = "这个表格不对，把平台导出的表格拖进来就行"; break;
    default: text = ""; break;
  }
  return AppError{code, std::string(text), false};
}

AppError AppError::from_io(const std::error_code& ec) { return AppError{ErrorCode::IoError, ec.message(), false}; }

AppError AppError::from_io(const std::exception& e) { return AppError{ErrorCode::IoError, e.what(), false}; }

AppError AppError::db_error(std::string m) { return {ErrorCode::DbError, std::move(m), false}; }
AppError AppError::io_error(std::string m) { return {ErrorCode::IoError, std::move(m), false}; }
AppError AppError::parse_error(std::string m) { return {ErrorCode::ParseError, std::move(m), false}; }
AppError AppError::invalid_input(std::string m) { return {ErrorCode::InvalidInput, std::move(m), false}; }
AppError AppError::empty_input(std::string m) { return {ErrorCode::EmptyInput, std::move(m), false}; }
AppError AppError::not_found(std::string m) { return {ErrorCode::NotFound, std::move(m), false}; }
AppError AppError::unknown(std::string m) { return {ErrorCode::Unknown, std::move(m), false}; }

std::string AppError::text_form() const {
  std::string out = "[";
  out += error_code_name(code);
  out += "] ";
  out += message;
  return out;
}

}  // namespace velmora
