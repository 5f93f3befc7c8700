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

// Returns the fixed merchant text of a code (Simplified Chinese).
std::string_view error_code_text(ErrorCode code);

struct AppError {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  bool retryable = false;

  // Builds an error with the given fields as they stand.
  static AppError make(ErrorCode code, std::string message, bool retryable);

  // Builds a code 8..13 error with that code's fixed message (error_code_text),
  // any other code with an empty message; not retryable.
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

// The value of every fallible function: a T or an AppError. It is
// std::expected with one difference: dropping it is a compile error (the
// build turns -Wunused-result into an error), so a failure can never be
// ignored by accident. Discard one on purpose with `(void)`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
 public:
  using Base = std::expected<T, AppError>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace velmora

#define VELMORA_CONCAT_INNER_(a, b) a##b
#define VELMORA_CONCAT_(a, b) VELMORA_CONCAT_INNER_(a, b)

// Returns the error of a Result-valued expression from the enclosing function.
// Each use names its temporary apart, so uses may nest (one inside a lambda
// that is the argument of another).
#define RETURN_IF_ERROR(expr) VELMORA_RETURN_IF_ERROR_IMPL_(VELMORA_CONCAT_(velmora_result_, __COUNTER__), expr)
#define VELMORA_RETURN_IF_ERROR_IMPL_(tmp, expr)              \
  do {                                                        \
    auto&& tmp = (expr);                                      \
    if (!tmp) return ::velmora::fail(std::move(tmp).error()); \
  } while (0)

// Evaluates a Result-valued expression; on success moves its value into
// `lhs` (a declaration such as `auto x` or an existing variable), otherwise
// returns its error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, expr) \
  VELMORA_ASSIGN_OR_RETURN_IMPL_(VELMORA_CONCAT_(velmora_tmp_, __COUNTER__), lhs, expr)
#define VELMORA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                        \
  if (!tmp) return ::velmora::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// As RETURN_IF_ERROR and ASSIGN_OR_RETURN, with the error passed through
// `wrap` first: a callable that takes the AppError and returns the one to
// return, for a caller that adds its own context or changes the kind.
#define RETURN_IF_ERROR_WRAP(expr, wrap) \
  VELMORA_RETURN_IF_ERROR_WRAP_IMPL_(VELMORA_CONCAT_(velmora_result_, __COUNTER__), expr, wrap)
#define VELMORA_RETURN_IF_ERROR_WRAP_IMPL_(tmp, expr, wrap)           \
  do {                                                                \
    auto&& tmp = (expr);                                              \
    if (!tmp) return ::velmora::fail((wrap)(std::move(tmp).error())); \
  } while (0)
#define ASSIGN_OR_RETURN_WRAP(lhs, expr, wrap) \
  VELMORA_ASSIGN_OR_RETURN_WRAP_IMPL_(VELMORA_CONCAT_(velmora_tmp_, __COUNTER__), lhs, expr, wrap)
#define VELMORA_ASSIGN_OR_RETURN_WRAP_IMPL_(tmp, lhs, expr, wrap)   \
  auto tmp = (expr);                                                \
  if (!tmp) return ::velmora::fail((wrap)(std::move(tmp).error())); \
  lhs = std::move(*tmp)

namespace velmora {}  // namespace velmora
