// AppError is the one failure value of every command body and of start-up.
// A body returns std::expected<T, AppError>; the command handler turns the
// error into the page's {"message", "retryable"} answer. Plain data: it may be
// moved between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// Error kinds; the numbers are fixed and may be stored or compared.
enum class ErrorCode : std::uint8_t {
  NoProvider = 0,
  ProviderTimeout = 1,
  Provider401 = 2,
  Provider429 = 3,
  Provider5xx = 4,
  EmptyAnswer = 5,
  VisionUnsupported = 6,
  AllFailed = 7,
  BadSignature = 8,
  AppTooOld = 9,
  EmptyInput = 10,
  InvalidInput = 11,
  DbError = 12,
  ParseError = 13,
  IoError = 20,
  NotFound = 21,
  Unknown = 22,
};

// Returns the ASCII name of a code, as used by the text form ("DbError").
std::string_view error_code_name(ErrorCode code);

struct AppError {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  bool retryable = false;

  // Builds an error with the given fields as they stand.
  static AppError make(ErrorCode code, std::string message, bool retryable);

  // Builds a code 8..13 error with that code's fixed message; not retryable.
  static AppError from_code(ErrorCode code);
  // IoError carrying the file-system error's own description.
  static AppError from_io(const std::error_code& ec);
  static AppError from_io(const std::exception& e);

  // Named constructors for the common kinds; none is retryable.
  static AppError db_error(std::string message);
  static AppError io_error(std::string message);
  static AppError parse_error(std::string message);
  static AppError invalid_input(std::string message);
  static AppError empty_input(std::string message);
  static AppError not_found(std::string message);
  static AppError unknown(std::string message);

  // Returns "[<code name>] <message>".
  std::string text_form() const;
  // Returns the compact JSON answer {"message":...,"retryable":...}.
  std::string to_json() const;
  // Returns the diagnostic rendering: AppError { code: ..., message: "...", retryable: ... }.
  std::string debug_string() const;

  bool operator==(const AppError&) const = default;
};

template <typename T>
using Result = std::expected<T, AppError>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace velmora
