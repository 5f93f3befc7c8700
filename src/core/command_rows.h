// Typed rows of the command table. A row names the command, its body and
// the arguments the body takes, in the order it takes them:
//
//   command("delete_review", delete_review, state_arg, arg<std::string>("id"))
//   task("generate_single", generate_single_answer, state_arg, app_arg,
//        record_arg<SingleReviewInput>("input", deserialize_single_review_input))
//
// `command` rows run on the calling thread, `task` rows as coroutines on the
// pool (their body returns a Task). The arguments are read in the order
// given; the first one that cannot be read answers the call with its error
// (Args' texts) and the body does not run. The body's result becomes the
// answer: an Answer as it stands, a Result through to_answer.
//
// Each row also records its JSON arguments (key and kind) so that the table
// can be listed; the database state and the app are not among them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/command_table.h"

namespace velmora {

// The managed database state; `key` names it in the failure text only.
struct StateArg {
  std::string_view key = "state";
};
inline constexpr StateArg state_arg{};
constexpr StateArg state_arg_named(std::string_view key) { return StateArg{key}; }

// The app itself.
struct AppArg {};
inline constexpr AppArg app_arg{};

// A JSON argument read as T: std::string, std::int64_t, double,
// std::vector<std::string>, TextPairs, or std::optional of one of them (the
// member may then be missing or null).
template <typename T>
struct Arg {
  std::string_view key;
};
template <typename T>
constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}

// A JSON object argument read as T by its record reader (see Args::record).
template <typename T, typename Reader>
struct RecordArg {
  std::string_view key;
  Reader reader;
};
template <typename T, typename Reader>
RecordArg<T, Reader> record_arg(std::string_view key, Reader reader) {
  return RecordArg<T, Reader>{key, std::move(reader)};
}

namespace command_rows_detail {

template <typename T>
struct ArgKind;
template <>
struct ArgKind<std::string> {
  static constexpr std::string_view name = "text";
  static std::string read(Args& a, std::string_view k) { return a.text(k); }
};
template <>
struct ArgKind<std::optional<std::string>> {
  static constexpr std::string_view name = "text?";
  static std::optional<std::string> read(Args& a, std::string_view k) { return a.opt_text(k); }
};
template <>
struct ArgKind<std::int64_t> {
  static constexpr std::string_view name = "integer";
  static std::int64_t read(Args& a, std::string_view k) { return a.integer(k); }
};
template <>
struct ArgKind<std::optional<std::int64_t>> {
  static constexpr std::string_view name = "integer?";
  static std::optional<std::int64_t> read(Args& a, std::string_view k) { return a.opt_integer(k); }
};
template <>
struct ArgKind<double> {
  static constexpr std::string_view name = "number";
  static double read(Args& a, std::string_view k) { return a.number(k); }
};
template <>
struct ArgKind<std::optional<double>> {
  static constexpr std::string_view name = "number?";
  static std::optional<double> read(Args& a, std::string_view k) { return a.opt_number(k); }
};
template <>
struct ArgKind<std::vector<std::string>> {
  static constexpr std::string_view name = "texts";
  static std::vector<std::string> read(Args& a, std::string_view k) { return a.texts(k); }
};
template <>
struct ArgKind<std::optional<std::vector<std::string>>> {
  static constexpr std::string_view name = "texts?";
  static std::optional<std::vector<std::string>> read(Args& a, std::string_view k) { return a.opt_texts(k); }
};
template <>
struct ArgKind<TextPairs> {
  static constexpr std::string_view name = "pairs";
  static TextPairs read(Args& a, std::string_view k) { return a.pairs(k); }
};
template <>
struct ArgKind<std::optional<TextPairs>> {
  static constexpr std::string_view name = "pairs?";
  static std::optional<TextPairs> read(Args& a, std::string_view k) { return a.opt_pairs(k); }
};

inline std::reference_wrapper<DbState> read(Args& a, const StateArg& s) { return std::ref(a.state(s.key)); }
// The app as the body takes it. Held as a pointer until the body is called:
// a call without an app fails on its state first, and the body never runs.
struct AppRef {
  App* app;
  operator App&() const { return *app; }
};
inline AppRef read(Args& a, const AppArg&) { return AppRef{a.app_ptr()}; }
template <typename T>
T read(Args& a, const Arg<T>& s) {
  return ArgKind<T>::read(a, s.key);
}
template <typename T, typename Reader>
T read(Args& a, const RecordArg<T, Reader>& s) {
  return a.record<T>(s.key, s.reader);
}

// The listed form of an argument, or nothing for the state and the app.
inline void describe(std::vector<ArgInfo>&, const StateArg&) {}
inline void describe(std::vector<ArgInfo>&, const AppArg&) {}
template <typename T>
void describe(std::vector<ArgInfo>& out, const Arg<T>& s) {
  out.push_back({s.key, ArgKind<T>::name});
}
template <typename T, typename Reader>
void describe(std::vector<ArgInfo>& out, const RecordArg<T, Reader>& s) {
  out.push_back({s.key, "object"});
}

// Reads every argument, left to right (a braced list fixes the order).
template <typename... Specs>
auto read_all(Args& a, const Specs&... specs) {
  return std::tuple<decltype(read(a, specs))...>{read(a, specs)...};
}

template <typename R>
Answer respond(R&& r) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Answer>)
    return std::forward<R>(r);
  else
    return to_answer(r);
}

template <typename... Specs>
std::vector<ArgInfo> describe_all(const Specs&... specs) {
  std::vector<ArgInfo> out;
  (describe(out, specs), ...);
  return out;
}

}  // namespace command_rows_detail

// A row that runs on the calling thread.
template <typename Body, typename... Specs>
CommandSpec command(std::string_view name, Body body, Specs... specs) {
  CommandSpec row{name, RunOn::CallingThread, nullptr};
  row.args = command_rows_detail::describe_all(specs...);
  row.body = [body = std::move(body), specs...](Args& a) -> Answer {
    auto values = command_rows_detail::read_all(a, specs...);
    if (a.failed()) return a.failure_answer();
    return command_rows_detail::respond(std::apply(body, std::move(values)));
  };
  return row;
}

// A row that runs as a task: the body returns a Task of its result. The
// row lives as long as the table, which outlives every task.
template <typename Body, typename... Specs>
CommandSpec task(std::string_view name, Body body, Specs... specs) {
  CommandSpec row{name, RunOn::Task, nullptr};
  row.args = command_rows_detail::describe_all(specs...);
  row.task_body = [body = std::move(body), specs...](Args& a) -> Task<Answer> {
    auto values = command_rows_detail::read_all(a, specs...);
    if (a.failed()) co_return a.failure_answer();
    co_return command_rows_detail::respond(co_await std::apply(body, std::move(values)));
  };
  return row;
}

}  // namespace velmora
