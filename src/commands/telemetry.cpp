/*
 * Appends events to the telemetry table and reads the newest ones back as a JSON array. Both
 * functions take the DbState lock for their whole database work and return the first error they
 * meet.
 */
#include "commands/telemetry.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "commands/args.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// An absent value becomes null instead of a missing key, so every row object has the same six
// keys.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<void> record_event(DbState& state, const std::string& event, const std::optional<std::string>& source,
                          const std::optional<std::string>& target, const std::optional<std::string>& reason,
                          const std::optional<std::string>& payload) {
  auto db = state.lock();
  // The time is stored as decimal text, and query_telemetry reads that column back as text; change
  // both together. It is taken after the lock, so time spent waiting for the lock does not make it
  // stale.
  const std::string ts = i64_to_string(unix_now());
  auto st = db->prepare(
      "INSERT INTO telemetry (event, source, target, reason, payload, ts)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return fail(st.error());
  st->bind(1, event).bind(2, source).bind(3, target).bind(4, reason).bind(5, payload).bind(6, ts);
  return st->run();
}

Result<Json> query_telemetry(DbState& state, std::optional<std::int64_t> limit) {
  // No limit means 200 rows; 0 or -3 becomes 1 and 9999 becomes 5000. The lower bound matters
  // because SQLite treats a negative LIMIT as no limit at all.
  const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 5000) : 200;
  auto db = state.lock();
  // The highest ids come first. The payload column is written by record_event but not returned
  // here.
  auto st = db->prepare("SELECT id, event, source, target, reason, ts FROM telemetry ORDER BY id DESC LIMIT ?1");
  if (!st) return fail(st.error());
  st->bind(1, effective);
  Json rows = Json::array();
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    // A column that cannot be read ends the query with its error, and the rows collected so far
    // are discarded.
    auto id = st->int64(0);
    if (!id) return fail(id.error());
    auto event = st->text(1);
    if (!event) return fail(event.error());
    auto source = st->opt_text(2);
    if (!source) return fail(source.error());
    auto target = st->opt_text(3);
    if (!target) return fail(target.error());
    auto reason = st->opt_text(4);
    if (!reason) return fail(reason.error());
    auto ts = st->text(5);
    if (!ts) return fail(ts.error());
    Json row = Json::object();
    row["id"] = *id;
    row["event"] = std::move(*event);
    row["source"] = opt_json(*source);
    row["target"] = opt_json(*target);
    row["reason"] = opt_json(*reason);
    row["ts"] = std::move(*ts);
    rows.push_back(std::move(row));
  }
  return rows;
}

void register_telemetry_commands(CommandList& table) {
  table.push_back({"record_event", RunOn::CallingThread, [](Args& a) {
                     auto event = a.text("event");
                     auto source = a.opt_text("source");
                     auto target = a.opt_text("target");
                     auto reason = a.opt_text("reason");
                     auto payload = a.opt_text("payload");
                     auto& st = a.state("db");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(record_event(st, event, source, target, reason, payload));
                   }});
  table.push_back({"query_telemetry", RunOn::CallingThread, [](Args& a) {
                     auto limit = a.opt_integer("limit");
                     auto& st = a.state("db");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(query_telemetry(st, limit));
                   }});
}

}  // namespace velmora
