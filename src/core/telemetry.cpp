#include "core/telemetry.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/args.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<void> record_event(DbState& state, const std::string& event, const std::optional<std::string>& source,
                          const std::optional<std::string>& target, const std::optional<std::string>& reason,
                          const std::optional<std::string>& payload) {
  auto db = state.lock();
  const std::string ts = i64_to_string(unix_now());
  ASSIGN_OR_RETURN(auto st, db->prepare("INSERT INTO telemetry (event, source, target, reason, payload, ts)\n"
                                        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  st.bind(1, event).bind(2, source).bind(3, target).bind(4, reason).bind(5, payload).bind(6, ts);
  return st.run();
}

Result<Json> query_telemetry(DbState& state, std::optional<std::int64_t> limit) {
  const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 5000) : 200;
  auto db = state.lock();
  ASSIGN_OR_RETURN(
      auto st, db->prepare("SELECT id, event, source, target, reason, ts FROM telemetry ORDER BY id DESC LIMIT ?1"));
  st.bind(1, effective);
  Json rows = Json::array();
  RETURN_IF_ERROR(st.for_each_row([&](Statement& r) -> Result<void> {
    ASSIGN_OR_RETURN(auto id, r.int64(0));
    ASSIGN_OR_RETURN(auto event, r.text(1));
    ASSIGN_OR_RETURN(auto source, r.opt_text(2));
    ASSIGN_OR_RETURN(auto target, r.opt_text(3));
    ASSIGN_OR_RETURN(auto reason, r.opt_text(4));
    ASSIGN_OR_RETURN(auto ts, r.text(5));
    Json row = Json::object();
    row["id"] = id;
    row["event"] = std::move(event);
    row["source"] = opt_json(source);
    row["target"] = opt_json(target);
    row["reason"] = opt_json(reason);
    row["ts"] = std::move(ts);
    rows.push_back(std::move(row));
    return {};
  }));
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
