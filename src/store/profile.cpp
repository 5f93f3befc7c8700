#include "store/profile.h"

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/record_fields.h"
#include "store/data_export.h"
#include "store/shop_knowledge.h"
#include "store/template_pack.h"
#include "store/templates.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kUpsertStoreProfile =
    "INSERT INTO store_profile (id, store_code, store_name, platforms, note, created_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(id) DO UPDATE SET store_code=excluded.store_code, store_name=excluded.store_name, "
    "platforms=excluded.platforms, note=excluded.note";

using ReadError = std::unexpected<std::string>;

// Returns "SHOP_" and the 32 hexadecimal digits of a new version-4 UUID.
std::string new_store_code() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return "SHOP_" + hex;
}

}  // namespace

std::expected<StoreProfile, std::string> deserialize_store_profile(const Json& value) {
  auto fields = RecordFields::open(value, "struct StoreProfile", {"store_code", "store_name", "platforms", "note"}, 4);
  if (!fields) return ReadError(fields.error());
  StoreProfile p;
  std::string* out[] = {&p.store_code, &p.store_name, &p.platforms, &p.note};
  for (std::size_t i = 0; i < 4; ++i) {
    auto s = fields->text(i);
    if (!s) return ReadError(s.error());
    *out[i] = std::move(*s);
  }
  return p;
}

Result<std::optional<StoreProfile>> read_store_profile(Statement& st) {
  ASSIGN_OR_RETURN(const bool found, st.step());
  if (!found) return std::optional<StoreProfile>();
  StoreProfile p;
  RETURN_IF_ERROR(st.read_columns(p.store_code, p.store_name, p.platforms, p.note));
  return std::optional<StoreProfile>(std::move(p));
}

Result<std::optional<StoreProfile>> get_store_profile(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare(kSelectStoreProfile));
  return read_store_profile(st);
}

Result<void> save_store_profile(DbState& state, const StoreProfile& profile) {
  if (is_blank(profile.store_name)) return fail(AppError::invalid_input("门店名称不能为空"));
  auto db = state.lock();
  std::string code(trim_ws(profile.store_code));
  if (code.empty()) code = new_store_code();
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(auto st, db->prepare(kUpsertStoreProfile));
  st.bind(1, code).bind(2, profile.store_name).bind(3, profile.platforms).bind(4, profile.note).bind(5, now);
  return st.run();
}

void write_store_profile(std::string& out, const std::optional<StoreProfile>& profile) {
  if (!profile) {
    out += "null";
    return;
  }
  out += '{';
  json_write_str_field(out, true, "store_code", profile->store_code);
  json_write_str_field(out, false, "store_name", profile->store_name);
  json_write_str_field(out, false, "platforms", profile->platforms);
  json_write_str_field(out, false, "note", profile->note);
  out += '}';
}

void register_store_profile_commands(CommandList& table) {
  table.push_back({"get_store_profile", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     auto profile = get_store_profile(st);
                     if (!profile) return answer_error(profile.error());
                     std::string out;
                     write_store_profile(out, *profile);
                     return Answer{true, std::move(out)};
                   }});
  table.push_back({"save_store_profile", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto profile = a.record<StoreProfile>("profile", deserialize_store_profile);
                     if (a.failed()) return a.failure_answer();
                     return to_answer(save_store_profile(st, profile));
                   }});
  table.push_back({"list_store_templates", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     auto list = list_store_templates(st);
                     if (!list) return answer_error(list.error());
                     return Answer{true, store_templates_json(*list)};
                   }});
  table.push_back({"save_store_template", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto input = a.record<StoreTemplateInput>("input", [](const Json& v) {
                       return deserialize_store_template_input(v, "struct StoreTemplateUpsert");
                     });
                     if (a.failed()) return a.failure_answer();
                     return to_answer(save_store_template(st, input));
                   }});
  table.push_back({"update_store_template", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto edit = a.record<StoreTemplateInput>("edit", [](const Json& v) {
                       return deserialize_store_template_input(v, "struct StoreTemplateEdit");
                     });
                     if (a.failed()) return a.failure_answer();
                     return to_answer(update_store_template(st, edit));
                   }});
  table.push_back({"delete_store_template", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto id = a.text("id");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(delete_store_template(st, id));
                   }});
  table.push_back({"import_template_pack", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto path = a.text("filePath");
                     if (a.failed()) return a.failure_answer();
                     auto result = import_template_pack(st, path);
                     if (!result) return answer_error(result.error());
                     return Answer{true, template_pack_result_json(*result)};
                   }});
  table.push_back({"export_vlmdata", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto path = a.text("savePath");
                     if (a.failed()) return a.failure_answer();
                     auto result = export_vlmdata(st, path);
                     if (!result) return answer_error(result.error());
                     return Answer{true, data_export_result_json(*result)};
                   }});
  table.push_back({"list_shop_kb", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     auto list = list_shop_kb(st);
                     if (!list) return answer_error(list.error());
                     std::string out;
                     write_shop_kb_entries(out, *list);
                     return Answer{true, std::move(out)};
                   }});
  table.push_back({"save_shop_kb", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto input = a.record<ShopKbInput>("input", deserialize_shop_kb_input);
                     if (a.failed()) return a.failure_answer();
                     return to_answer(save_shop_kb(st, input));
                   }});
  table.push_back({"delete_shop_kb", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto id = a.text("id");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(delete_shop_kb(st, id));
                   }});
}

}  // namespace velmora
