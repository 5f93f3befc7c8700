/*
 * Converts a call's JSON members into C++ values and turns body results into answers. Each typed
 * read gets its JSON value from member(), passes it to a json_to_* converter or read_pairs, and
 * records a mismatch through set_failure. A failed read still returns a default, so the caller has
 * to test failed() after the last read and before using the values.
 */
#include "core/args.h"

namespace velmora {

// Returning a reference means there must be an object even without an app or managed state: one
// static placeholder, shared by all such calls. failed_ is set whenever it is returned, so a
// caller that tests failed() first does not use it as a database.
DbState& Args::state(std::string_view key) {
  if (DbState* s = call_.app ? call_.app->db_state() : nullptr) return *s;
  if (!failed_) {
    failed_ = true;
    failure_ = "state not managed for field `" + std::string(key) + "` on command `" + call_.name +
               "`. You must call `.manage()` before using this command";
  }
  static DbState unmanaged{Database{}};
  return unmanaged;
}

// Keeps the first failure only, so the answer names the earliest bad argument in reading order. A
// missing id on delete_review gives: invalid args `id` for command `delete_review`: command
// delete_review missing required key id.
void Args::set_failure(std::string_view key, const std::string& detail) {
  if (failed_) return;
  failed_ = true;
  failure_ = "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + detail;
}

const Json* Args::member(std::string_view key, bool optional) {
  if (failed_) return nullptr;
  // Without JSON arguments even an optional read fails, rather than counting as absent.
  if (!call_.args) {
    set_failure(key, "command " + call_.name + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
    return nullptr;
  }
  const Json* v = json_object_get(*call_.args, key);
  if (!v) {
    if (!optional) set_failure(key, "command " + call_.name + " missing required key " + std::string(key));
    return nullptr;
  }
  // Comes before the null test, so a member flagged here fails the call even when it is optional.
  if (json_repeated_key(*v)) {
    set_failure(key, json_type_mismatch(*v, {}));
    return nullptr;
  }
  // Only optional reads take null as absent; a required null goes on to the converter.
  if (optional && v->is_null()) return nullptr;
  return v;
}

std::string Args::text(std::string_view key) {
  const Json* v = member(key, false);
  if (!v) return {};
  auto r = json_to_string(*v);
  if (!r) set_failure(key, r.error());
  return r ? std::move(*r) : std::string();
}

// nullopt stands for a missing or null member and also for a failed read; failed() tells them
// apart.
std::optional<std::string> Args::opt_text(std::string_view key) {
  const Json* v = member(key, true);
  if (!v) return std::nullopt;
  auto r = json_to_string(*v);
  if (!r) {
    set_failure(key, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

std::int64_t Args::integer(std::string_view key) {
  const Json* v = member(key, false);
  if (!v) return 0;
  auto r = json_to_i64(*v);
  if (!r) set_failure(key, r.error());
  return r ? *r : 0;
}

std::optional<std::int64_t> Args::opt_integer(std::string_view key) {
  const Json* v = member(key, true);
  if (!v) return std::nullopt;
  auto r = json_to_i64(*v);
  if (!r) {
    set_failure(key, r.error());
    return std::nullopt;
  }
  return *r;
}

double Args::number(std::string_view key) {
  const Json* v = member(key, false);
  if (!v) return 0;
  auto r = json_to_f64(*v);
  if (!r) set_failure(key, r.error());
  return r ? *r : 0;
}

std::optional<double> Args::opt_number(std::string_view key) {
  const Json* v = member(key, true);
  if (!v) return std::nullopt;
  auto r = json_to_f64(*v);
  if (!r) {
    set_failure(key, r.error());
    return std::nullopt;
  }
  return *r;
}

namespace {

// Stops at the first bad element and drops the pairs already read. [["a","b"],["a","c"]] gives two
// pairs in that order, with no check for duplicates; [["a"]] gives "invalid length 1, expected a
// tuple of size 2"; an empty array gives an empty list.
std::expected<TextPairs, std::string> read_pairs(const Json& v) {
  if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
  TextPairs out;
  for (const auto& e : v) {
    if (!e.is_array()) return std::unexpected("invalid type: " + json_describe(e) + ", expected a tuple of size 2");
    if (e.size() != 2)
      return std::unexpected("invalid length " + std::to_string(e.size()) + ", expected a tuple of size 2");
    auto a = json_to_string(e[0]);
    if (!a) return std::unexpected(a.error());
    auto b = json_to_string(e[1]);
    if (!b) return std::unexpected(b.error());
    out.emplace_back(std::move(*a), std::move(*b));
  }
  return out;
}

}  // namespace

std::vector<std::string> Args::texts(std::string_view key) {
  const Json* v = member(key, false);
  if (!v) return {};
  auto r = json_to_strings(*v);
  if (!r) set_failure(key, r.error());
  return r ? std::move(*r) : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) {
  const Json* v = member(key, true);
  if (!v) return std::nullopt;
  auto r = json_to_strings(*v);
  if (!r) {
    set_failure(key, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

TextPairs Args::pairs(std::string_view key) {
  const Json* v = member(key, false);
  if (!v) return {};
  auto r = read_pairs(*v);
  if (!r) set_failure(key, r.error());
  return r ? std::move(*r) : TextPairs{};
}

std::optional<TextPairs> Args::opt_pairs(std::string_view key) {
  const Json* v = member(key, true);
  if (!v) return std::nullopt;
  auto r = read_pairs(*v);
  if (!r) {
    set_failure(key, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// The error here is a bare JSON string, while answer_error sends the AppError's JSON object.
Answer Args::failure_answer() const {
  Answer a{false, {}};
  json_write_string(a.json, failure_);
  return a;
}

Answer answer_null() { return Answer{true, "null"}; }
Answer answer_json(const Json& value) { return Answer{true, json_dump(value)}; }
Answer answer_string(std::string_view value) {
  Answer a{true, {}};
  json_write_string(a.json, value);
  return a;
}
Answer answer_error(const AppError& e) { return Answer{false, e.to_json()}; }

}  // namespace velmora
