// Reading command arguments from a call's payload, and turning body results
// into answers. Used only by the files that register commands.
//
// Args reads arguments in the order the body asks for them. The first
// argument that cannot be read is remembered; later reads return defaults,
// and the registration code answers with failure_answer() without running
// the body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/command_table.h"
#include "core/error.h"
#include "core/handler.h"

namespace velmora {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  // The managed database state; `key` names it in the failure text only.
  DbState& state(std::string_view key = "state");
  App& app() { return *call_.app; }
  // The app, or nullptr for a call that carries none.
  App* app_ptr() { return call_.app; }

  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::optional<std::int64_t> opt_integer(std::string_view key);
  double number(std::string_view key);
  std::optional<double> opt_number(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::vector<std::string>> opt_texts(std::string_view key);
  TextPairs pairs(std::string_view key);
  std::optional<TextPairs> opt_pairs(std::string_view key);

  // Reads a record with its reader, which returns the value or the reader's
  // description of the mismatch.
  template <typename T, typename Reader>
  T record(std::string_view key, Reader&& reader) {
    T out{};
    const Json* v = member(key, false);
    if (!v) return out;
    auto r = reader(*v);
    if (!r) {
      set_failure(key, r.error());
      return out;
    }
    return std::move(*r);
  }

  bool failed() const { return failed_; }
  // The argument failure as the call's error answer (a JSON string).
  Answer failure_answer() const;

 private:
  // Returns the member to convert, or nullptr (failure recorded, or an
  // optional member that is missing or null).
  const Json* member(std::string_view key, bool optional);
  void set_failure(std::string_view key, const std::string& detail);

  const Call& call_;
  bool failed_ = false;
  std::string failure_;
};

// Success answers.
Answer answer_null();
Answer answer_json(const Json& value);
Answer answer_string(std::string_view value);
Answer answer_error(const AppError& e);

// Answers a list of records as a JSON array, one `write(record)` value each.
template <typename T, typename F>
Answer list_answer(const Result<std::vector<T>>& rows, F&& write) {
  if (!rows) return answer_error(rows.error());
  Json arr = Json::array();
  for (const auto& r : *rows) arr.push_back(write(r));
  return answer_json(arr);
}

// Turns a body's result into the answer.
inline Answer to_answer(const Result<void>& r) { return r ? answer_null() : answer_error(r.error()); }
inline Answer to_answer(const Result<Json>& r) { return r ? answer_json(*r) : answer_error(r.error()); }
inline Answer to_answer(const Result<std::string>& r) { return r ? answer_string(*r) : answer_error(r.error()); }
inline Answer to_answer(const Result<std::int64_t>& r) { return r ? answer_json(Json(*r)) : answer_error(r.error()); }
inline Answer to_answer(const Result<double>& r) { return r ? answer_json(Json(*r)) : answer_error(r.error()); }
inline Answer to_answer(const Result<bool>& r) { return r ? answer_json(Json(*r)) : answer_error(r.error()); }
inline Answer to_answer(const Result<std::optional<double>>& r) {
  if (!r) return answer_error(r.error());
  return *r ? answer_json(Json(**r)) : answer_null();
}

}  // namespace velmora
