/*
 * Pins the observable forms of AppError: its JSON answer, bracketed text, debug string, numeric
 * codes and fixed user messages. Errors are built from a code alone, which supplies the message,
 * or from a caller's own text. Exact string comparisons mean that any change in wording, key order
 * or spacing fails here.
 */
#include <gtest/gtest.h>

#include "core/error.h"

using namespace velmora;

TEST(AppError, JsonAnswerHasExactlyMessageThenRetryable) {
  auto timeout = AppError::make(ErrorCode::ProviderTimeout, "AI 回复有点慢，请重试", true);
  EXPECT_EQ(timeout.to_json(), "{\"message\":\"AI 回复有点慢，请重试\",\"retryable\":true}");
  // An empty message is kept as given, not replaced by the fixed DbError text.
  EXPECT_EQ(AppError::db_error("").to_json(), "{\"message\":\"\",\"retryable\":false}");
}

TEST(AppError, TextFormAndCodes) {
  EXPECT_EQ(AppError::unknown("x").text_form(), "[Unknown] x");
  EXPECT_EQ(AppError::io_error("y").text_form(), "[IoError] y");
  EXPECT_EQ(AppError::from_code(ErrorCode::DbError).text_form(), "[DbError] 数据读写出了点小问题，稍后再试");
  // Renumbering these enumerators breaks the test.
  EXPECT_EQ(static_cast<int>(ErrorCode::IoError), 20);
  EXPECT_EQ(static_cast<int>(ErrorCode::NotFound), 21);
  EXPECT_EQ(static_cast<int>(ErrorCode::Unknown), 22);
}

TEST(AppError, FixedMessages) {
  struct Case {
    ErrorCode code;
    const char* message;
  } cases[] = {
      {ErrorCode::BadSignature, "这个包不对，可能被改坏了，请重新下载一个"},
      {ErrorCode::AppTooOld, "这个包要新版本才能用，先升级一下软件"},
      {ErrorCode::EmptyInput, "先放一条评价进来哦"},
      {ErrorCode::InvalidInput, "这个操作不对哦"},
      {ErrorCode::DbError, "数据读写出了点小问题，稍后再试"},
      {ErrorCode::ParseError, "这个表格不对，把平台导出的表格拖进来就行"},
  };
  for (const auto& c : cases) {
    auto e = AppError::from_code(c.code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.retryable);
  }
  // size() counts UTF-8 bytes: 18 characters of 3 bytes each make 54.
  EXPECT_EQ(AppError::from_code(ErrorCode::AppTooOld).message.size(), 54u);
}

TEST(AppError, DebugRendering) {
  // Unlike the JSON form, this one includes the code's name.
  EXPECT_EQ(AppError::not_found("无").debug_string(), "AppError { code: NotFound, message: \"无\", retryable: false }");
}
