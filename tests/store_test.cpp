// Store profile, reply templates and shop knowledge, through the commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "support/review_rows.h"
#include "support/test_env.h"
#include "util/time.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

// The clock is pinned to this second, so stored times can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000;
// The third group starts with the version, 4, and the fourth with 8, 9, a or b, the variant bits
// of a random UUID.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Each test gets its own fixture object and with it a new app, so rows from one test never reach
// another. Commands go through app.call as JSON, while stored columns that the commands do not
// return are read with SQL.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_tests(kNow); }
  // The clock override lives outside the fixture, so it has to be cleared here or later tests in
  // the same process would run at a frozen time.
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  // The value of a successful answer.
  nlohmann::json ok(const std::string& cmd, const std::string& args = "{}") {
    // These helpers return values, so they can only use the non-fatal EXPECT checks. After a
    // failure the test goes on with whatever the answer held.
    Answer a = app.call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << " " << args << " -> " << a.json;
    return nlohmann::json::parse(a.json);
  }
  // The message of an error answer ({"message","retryable"}).
  std::string error(const std::string& cmd, const std::string& args) {
    Answer a = app.call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " " << args << " -> " << a.json;
    auto v = nlohmann::json::parse(a.json);
    // An argument error is a bare JSON string, not an object. The mark in front keeps it from
    // matching an expected message and shows which kind of error came back.
    if (!v.is_object()) return "(argument error) " + v.get<std::string>();
    EXPECT_EQ(v["retryable"], false);
    return v["message"].get<std::string>();
  }
  // The plain-text argument error of a call.
  std::string arg_error(const std::string& cmd, const std::string& args) {
    Answer a = app.call(cmd, args);
    EXPECT_FALSE(a.ok) << a.json;
    auto v = nlohmann::json::parse(a.json);
    EXPECT_TRUE(v.is_string()) << a.json;
    // An answer of the wrong shape gives an empty string, so the caller's comparison fails instead
    // of the JSON library throwing.
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  std::string column(const std::string& sql) { return query_text(app.state(), sql); }

  // "id:kind:value:locked" of every template in list order.
  std::vector<std::string> templates() {
    std::vector<std::string> out;
    for (const auto& t : ok("list_store_templates")) {
      // The size check catches a field added to the answer, which the string built below would not
      // show.
      EXPECT_EQ(t.size(), 4u);
      out.push_back(t["id"].get<std::string>() + ":" + t["kind"].get<std::string>() + ":" +
                    t["value"].get<std::string>() + ":" + std::to_string(t["locked"].get<int>()));
    }
    return out;
  }

  // Writes the row with SQL because saving a new template through the command gives locked 0. The
  // odd imported_at of 5 makes it visible when a later command touches that column. The values are
  // pasted into the statement, so they must not contain single quotes.
  void head_office(const std::string& id, const std::string& kind, const std::string& value) {
    exec_sql(app.state(), "INSERT INTO store_templates (id, kind, value, locked, imported_at) VALUES ('" + id + "','" +
                              kind + "','" + value + "',1,5)");
  }

  // Built before SetUp runs, so startup work in the app does not see the pinned clock.
  TestApp app;
};

using Texts = std::vector<std::string>;

// ---- templates ----

TEST_F(Store, TemplatesListHeadOfficeFirstThenKindThenId) {
  EXPECT_EQ(ok("list_store_templates"), nlohmann::json::array());
  EXPECT_EQ(ok("save_store_template", R"({"input":{"id":"a","kind":"","value":"通用一"}})"), "a");
  EXPECT_EQ(ok("save_store_template", R"({"input":{"id":"b","kind":"好","value":"好评一"}})"), "b");
  head_office("z", "差", "总部差评");
  head_office("y", "差", "总部差评二");
  head_office("x", "好", "总部好评");
  // Inserted as z, y, x but listed x, y, z: locked rows come first, then kind, then id. Kinds sort
  // by code point, which puts 好 (U+597D) before 差 (U+5DEE), and an empty kind sorts before both.
  EXPECT_EQ(templates(),
            (Texts{"x:好:总部好评:1", "y:差:总部差评二:1", "z:差:总部差评:1", "a::通用一:0", "b:好:好评一:0"}));
  // The answer's exact form.
  EXPECT_TRUE(
      app.call("list_store_templates").json.starts_with(R"([{"id":"x","kind":"好","value":"总部好评","locked":1},)"));
}

TEST_F(Store, SavingWithBlankIdMakesNewTemplateAndTrimsTheRest) {
  // Blank covers more than ASCII: the ideographic space U+3000 and the no-break space U+00A0 count
  // too. Trimming with a plain isspace would keep them and store a blank-looking id.
  for (const char* blank_id : {"", "   ", "\u3000\u3000", "\t\u00a0\n"}) {
    nlohmann::json args = {{"input", {{"id", blank_id}, {"kind", " 好 "}, {"value", "\u3000谢谢亲\u3000"}}}};
    auto id = ok("save_store_template", args.dump()).get<std::string>();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_EQ(column("SELECT kind || '|' || value || '|' || locked || '|' || imported_at FROM store_templates "
                     "WHERE id='" +
                     id + "'"),
              "好|谢谢亲|0|" + std::to_string(kNow));
  }
  // One row per blank id; a shared or empty id would have overwritten the earlier rows and left a
  // smaller count.
  EXPECT_EQ(column("SELECT COUNT(*) FROM store_templates"), "4");

  // An id with surrounding blanks is stored trimmed; the blanks then find nothing.
  EXPECT_EQ(ok("save_store_template", R"({"input":{"id":"\u3000t1 ","kind":"","value":"v"}})"), "t1");
  // Save trims the id, but update and delete look it up exactly as sent.
  EXPECT_EQ(error("update_store_template", R"({"edit":{"id":"\u3000t1 ","kind":"","value":"v2"}})"), "找不到这条话术");
  EXPECT_EQ(error("delete_store_template", R"({"id":" t1"})"), "找不到这条话术");
  EXPECT_EQ(ok("delete_store_template", R"({"id":"t1"})"), nullptr);
  EXPECT_EQ(error("delete_store_template", R"({"id":"t1"})"), "找不到这条话术");
}

TEST_F(Store, HeadOfficeTemplateKeepsKindAndCannotBeDeleted) {
  head_office("hq", "差", "总部原文");
  // For a head office row the sent kind is silently ignored and just the trimmed value is taken,
  // with a success answer.
  EXPECT_EQ(ok("update_store_template", R"({"edit":{"id":"hq","kind":"好","value":" 改过的 "}})"), nullptr);
  EXPECT_EQ(templates(), (Texts{"hq:差:改过的:1"}));
  EXPECT_EQ(error("delete_store_template", R"({"id":"hq"})"), "总部下发的模板不可删除，仅可微调内容");
  // Saving under its id replaces kind and value; it stays head office.
  EXPECT_EQ(ok("save_store_template", R"({"input":["hq","中","重写"]})"), "hq");
  EXPECT_EQ(templates(), (Texts{"hq:中:重写:1"}));
  // Still 5, so saving over an existing id updates the row and leaves its import time and its lock
  // alone.
  EXPECT_EQ(column("SELECT imported_at FROM store_templates WHERE id='hq'"), "5");
  EXPECT_EQ(error("delete_store_template", R"({"id":"hq"})"), "总部下发的模板不可删除，仅可微调内容");

  // A local one changes kind and value, both trimmed.
  ok("save_store_template", R"({"input":{"id":"loc","kind":"好","value":"本店"}})");
  // A record may also come as an array, with its fields in the order id, kind, value.
  EXPECT_EQ(ok("update_store_template", R"({"edit":["loc"," 差\u3000"," 新内容 "]})"), nullptr);
  EXPECT_EQ(templates(), (Texts{"hq:中:重写:1", "loc:差:新内容:0"}));
}

TEST_F(Store, BlankTemplateValueRefusedBeforeAnyRead) {
  for (const char* cmd : {"save_store_template", "update_store_template"}) {
    // The two commands name their record differently, and the wrong key would give a missing-key
    // argument error instead.
    std::string key = std::string(cmd) == "save_store_template" ? "input" : "edit";
    // No template "nobody" exists. Getting the blank-value message and not the not-found one shows
    // that update checks the value before it looks for the row.
    EXPECT_EQ(error(cmd, R"({")" + key + R"(":{"id":"nobody","kind":"","value":" \u3000\n"}})"), "话术内容不能为空");
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM store_templates"), "0");
}

TEST_F(Store, TemplateRecordsReadStrictly) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // Callers see these texts word for word, so they are compared whole. Too short an array names
  // the struct and its length, too long a one uses different wording, and a null id is refused
  // here although save_shop_kb accepts it.
  const Case cases[] = {
      {"save_store_template", R"({"input":["a","b"]})",
       "invalid args `input` for command `save_store_template`: invalid length 2, expected struct "
       "StoreTemplateUpsert with 3 elements"},
      {"save_store_template", R"({"input":["a","b","c","d"]})",
       "invalid args `input` for command `save_store_template`: invalid length 4, expected fewer elements in array"},
      {"save_store_template", R"({"input":"a"})",
       "invalid args `input` for command `save_store_template`: invalid type: string \"a\", expected struct "
       "StoreTemplateUpsert"},
      {"update_store_template", R"({"edit":7})",
       "invalid args `edit` for command `update_store_template`: invalid type: integer `7`, expected struct "
       "StoreTemplateEdit"},
      {"save_store_template", R"({"input":{"id":"a","value":"v"}})",
       "invalid args `input` for command `save_store_template`: missing field `kind`"},
      {"save_store_template", R"({"input":{"id":null,"kind":"","value":"v"}})",
       "invalid args `input` for command `save_store_template`: invalid type: null, expected a string"},
      {"save_store_template", "{}",
       "invalid args `input` for command `save_store_template`: command "
       "save_store_template missing required key input"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_error(c.cmd, c.args), c.error) << c.args;
  // Other keys are ignored.
  EXPECT_EQ(ok("save_store_template", R"({"input":{"id":"k","kind":"","value":"v","extra":1}})"), "k");
}

// ---- store profile ----

TEST_F(Store, ProfileSavedAndReadBack) {
  EXPECT_EQ(ok("get_store_profile"), nullptr);
  // Of the four fields, just store_code is trimmed; the name keeps its spaces and the note its
  // newline.
  EXPECT_EQ(ok("save_store_profile",
               R"({"profile":{"store_code":" \u3000C001 ","store_name":" 老王面馆 ","platforms":"","note":"a\n"}})"),
            nullptr);
  EXPECT_EQ(app.call("get_store_profile").json,
            R"({"store_code":"C001","store_name":" 老王面馆 ","platforms":"","note":"a\n"})");

  set_clock_for_tests(kNow + 100);
  // The clock moves on by 100 seconds so that a rewritten created_at would show. platforms is a
  // string that happens to hold JSON text, and it comes back as that string.
  ok("save_store_profile", R"({"profile":["","新名字","[\"meituan\"]",""]})");
  auto p = ok("get_store_profile");
  // A blank code is replaced by SHOP_ and 32 hex digits, and the answer of the next read is where
  // the caller learns it.
  EXPECT_TRUE(std::regex_match(p["store_code"].get<std::string>(), std::regex("^SHOP_[0-9a-f]{32}$"))) << p;
  EXPECT_EQ(p["store_name"], "新名字");
  EXPECT_EQ(p["platforms"], "[\"meituan\"]");
  EXPECT_EQ(column("SELECT created_at FROM store_profile"), std::to_string(kNow));
  // There is a single profile row: the second save updates it although the store code changed.
  EXPECT_EQ(column("SELECT COUNT(*) FROM store_profile"), "1");

  ok("save_store_profile", R"({"profile":["\t","新名字","",""]})");
  EXPECT_NE(ok("get_store_profile")["store_code"], p["store_code"]);  // every blank code is a fresh one
}

TEST_F(Store, ProfileRefusals) {
  EXPECT_EQ(error("save_store_profile", R"({"profile":["c","\u3000 ","",""]})"), "门店名称不能为空");
  // The refused save left nothing behind, so reading still answers null.
  EXPECT_EQ(ok("get_store_profile"), nullptr);
  EXPECT_EQ(arg_error("save_store_profile", R"({"profile":["c","n",""]})"),
            "invalid args `profile` for command `save_store_profile`: invalid length 3, expected struct StoreProfile "
            "with 4 elements");
  EXPECT_EQ(arg_error("save_store_profile", R"({"profile":{"store_code":"c","store_name":"n","platforms":""}})"),
            "invalid args `profile` for command `save_store_profile`: missing field `note`");
  EXPECT_EQ(arg_error("save_store_profile", R"({"profile":true})"),
            "invalid args `profile` for command `save_store_profile`: invalid type: boolean `true`, expected struct "
            "StoreProfile");
}

// ---- shop knowledge ----

TEST_F(Store, ShopKbListOrderedByKindThenId) {
  ok("save_shop_kb", R"({"input":{"kind":"blacklist","value":"亲亲","enabled":1}})");
  ok("save_shop_kb", R"({"input":{"kind":"info","key":"地址","value":"人民路1号","enabled":0}})");
  std::vector<std::string> order;
  for (const auto& e : ok("list_shop_kb")) {
    EXPECT_EQ(e.size(), 5u);
    // New entries get a random 36-character UUID, which cannot be listed in advance, so the length
    // marks them. The seeded ids are shorter.
    order.push_back(e["kind"].get<std::string>() + "/" +
                    (e["id"].get<std::string>().size() == 36 ? "new" : e["id"].get<std::string>()));
  }
  // Ten seeded entries and the two saved above. Kinds sort alphabetically, so blacklist leads and
  // info lands between craft and promo.
  EXPECT_EQ(order,
            (Texts{"blacklist/new", "comp/comp-1", "comp/comp-2", "comp/comp-3", "craft/craft-1", "craft/craft-2",
                   "craft/craft-3", "info/new", "promo/promo-1", "redline/red-1", "redline/red-2", "redline/red-3"}));
  // The blacklist entry was saved without a key, which is stored and answered as null and not as
  // an empty string.
  auto first = ok("list_shop_kb")[0];
  EXPECT_EQ(first["key"], nullptr);
  EXPECT_EQ(first["enabled"], 1);
}

TEST_F(Store, ShopKbKindAndValueChecks) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The kind must match exactly, without trimming or folding case. craft is refused for saving
  // even though seeded entries have that kind. The last case names an existing id, to show that a
  // refused update changes nothing.
  const Case cases[] = {
      {R"({"kind":"craft","value":"慢炖","enabled":1})", "类型不对"},
      {R"({"kind":"Comp","value":"送小菜","enabled":1})", "类型不对"},
      {R"({"kind":" comp","value":"送小菜","enabled":1})", "类型不对"},
      {R"({"kind":"craft","value":"  ","enabled":1})", "类型不对"},  // kind is checked first
      {R"({"kind":"comp","value":"\u3000 \u3000","enabled":1})", "内容不能为空"},
      {R"({"id":"comp-1","kind":"comp","value":"","enabled":1})", "内容不能为空"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("save_shop_kb", std::string(R"({"input":)") + c.input + "}"), c.message);
  // The ten seeded rows: none of the refused saves added one.
  EXPECT_EQ(column("SELECT COUNT(*) FROM shop_kb"), "10");
  EXPECT_EQ(column("SELECT value FROM shop_kb WHERE id='comp-1'"), "到店免费送一份小菜");

  // A seeded craft entry is listed and can be deleted.
  EXPECT_EQ(ok("delete_shop_kb", R"({"id":"craft-1"})"), nullptr);
  // Deleting twice succeeds here, unlike templates, where the second delete is an error.
  EXPECT_EQ(ok("delete_shop_kb", R"({"id":"craft-1"})"), nullptr);  // no such id: no error
  EXPECT_EQ(column("SELECT COUNT(*) FROM shop_kb WHERE kind='craft'"), "2");
}

TEST_F(Store, ShopKbNewEntriesAndUpdates) {
  // Absent, null and empty are three ways of sending no id, and each has to create a new entry.
  for (const char* id_member : {"", R"("id":null,)", R"("id":"",)"}) {
    auto id = ok("save_shop_kb",
                 std::string(R"({"input":{)") + id_member + R"("kind":"promo","value":" 招牌 ","enabled":1}})")
                  .get<std::string>();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    // The value keeps its surrounding blanks, which templates would trim. The key is tested with
    // IS NULL because joining a NULL with || would turn the whole result into NULL.
    EXPECT_EQ(column("SELECT value || '|' || created_at || '|' || updated_at || '|' || (key IS NULL) FROM shop_kb "
                     "WHERE id='" +
                     id + "'"),
              " 招牌 |" + std::to_string(kNow) + "|" + std::to_string(kNow) + "|1");
  }

  // Saving an existing entry: every column but id and created_at; key absent is NULL.
  set_clock_for_tests(kNow + 60);
  // In array form the order is id, kind, key, value, enabled. enabled is kept as the integer sent,
  // so 2 comes back as 2 and is not reduced to 0 or 1.
  EXPECT_EQ(ok("save_shop_kb", R"({"input":["comp-1","redline",null,"不许承诺退款",2]})"), "comp-1");
  auto entry = ok("list_shop_kb");
  bool seen = false;
  for (const auto& e : entry)
    if (e["id"] == "comp-1") {
      seen = true;
      EXPECT_EQ(e, nlohmann::json::parse(
                       R"({"id":"comp-1","kind":"redline","key":null,"value":"不许承诺退款","enabled":2})"));
    }
  EXPECT_TRUE(seen);
  // The seeded row has no created_at, and the update does not fill it in; updated_at alone takes
  // the new time. IFNULL keeps the joined text from becoming NULL.
  EXPECT_EQ(column("SELECT IFNULL(created_at,'NULL') || '|' || updated_at FROM shop_kb WHERE id='comp-1'"),
            "NULL|" + std::to_string(kNow + 60));
}

TEST_F(Store, ShopKbUnknownIdIsKeptAsNewEntry) {
  // An id that matches no row is dropped and a new UUID takes its place, so the caller has to use
  // the returned id from then on.
  for (const char* sent : {"gone", "  "}) {
    const std::string before = column("SELECT COUNT(*) FROM shop_kb");
    nlohmann::json args = {
        {"input", {{"id", sent}, {"kind", "comp"}, {"key", "补偿"}, {"value", "送饮料"}, {"enabled", 1}}}};
    auto id = ok("save_shop_kb", args.dump()).get<std::string>();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_EQ(std::stoi(column("SELECT COUNT(*) FROM shop_kb")), std::stoi(before) + 1);
    EXPECT_EQ(
        column("SELECT kind || '|' || key || '|' || value || '|' || created_at FROM shop_kb WHERE id='" + id + "'"),
        "comp|补偿|送饮料|" + std::to_string(kNow));
    EXPECT_EQ(column("SELECT COUNT(*) FROM shop_kb WHERE id='" + std::string(sent) + "'"), "0");
  }
}

TEST_F(Store, ShopKbRecordReadStrictly) {
  const char* prefix = "invalid args `input` for command `save_shop_kb`: ";
  struct Case {
    const char* input;
    // A std::string so that it can be joined to prefix, which is a plain character pointer.
    std::string error;
  };
  // 9223372036854775808 is 2^63, one more than an i64 can hold, and is reported as an invalid
  // value, not an invalid type. A fraction, a boolean or a quoted number is never converted to an
  // integer.
  const Case cases[] = {
      {R"({"kind":"comp","value":"v","enabled":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"comp","value":"v","enabled":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"kind":"comp","value":"v","enabled":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"kind":"comp","value":"v"})", "missing field `enabled`"},
      {R"({"kind":"comp","value":"v","enabled":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([null,"comp",null,"v"])", "invalid length 4, expected struct ShopKbInput with 5 elements"},
      {R"({"id":5,"kind":"comp","value":"v","enabled":1})", "invalid type: integer `5`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct ShopKbInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(arg_error("save_shop_kb", std::string(R"({"input":)") + c.input + "}"), prefix + c.error) << c.input;
  // Still the ten seeded rows: a record that cannot be read is refused before anything is written.
  EXPECT_EQ(column("SELECT COUNT(*) FROM shop_kb"), "10");
}

}  // namespace
