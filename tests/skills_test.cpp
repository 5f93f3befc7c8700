/*
 * Follows skills from their import file to the database and back out through the commands. The
 * plain tests cover the pure steps: shortening an id, reading the JSON strictly, cleaning keywords
 * and building a category manifest. The fixture tests install or insert rows in a test app with a
 * fixed clock, call the list and delete commands, and compare the raw JSON answers. Deletion
 * builds on the shortened id, which ties versions of a skill to shared passages and telemetry.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "knowledge/skill_catalogue.h"
#include "knowledge/skills.h"
#include "support/test_env.h"
#include "util/time.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

TEST(SkillId, NormalizeDropsSuffixAndTrailingVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"pricing_advisor_v1_0", "pricing_advisor"},
      {"dish_story_v1_0_skill", "dish_story"},
      {"my_video_v2", "my_video"},
      {"abc_v", "abc_v"},
      {"abc_v1_x", "abc_v1_x"},
      {"abc_v1_v_x", "abc_v1_v_x"},
      {"_skill", ""},
      {"", ""},
      {"Tea_V1", "Tea_V1"},
      {" spaced_v3 ", " spaced_v3 "},
      {"x_v1__", "x"},
  };
  // The "_skill" suffix goes first, then a tail of "_v" with digits and underscores:
  // dish_story_v1_0_skill becomes dish_story_v1_0, then dish_story. The tail needs a digit, a
  // lower-case v and the very end of the id, so "abc_v", "Tea_V1" and the id with a trailing space
  // stay as they are.
  for (auto [in, want] : cases) EXPECT_EQ(normalize_skill_id(in), want) << in;
}

TEST(SkillFile, StrictReaderRejectsWrongShapes) {
  const char* rejected[] = {
      R"({"name":"n"})",                              // no id
      R"({"id":"a"})",                                // no name
      R"({"id":"a","name":"n","version":null})",      // null for a string
      R"({"id":1,"name":"n"})",                       // number for a string
      R"({"id":"a","name":"n","tools":["x",1]})",     // number in a string list
      R"({"id":"a","name":"n","enabled_by_default":1})",
      R"({"id":"a","id":"b","name":"n"})",            // key twice
      R"({"id":"a","name":"n"} {})",                  // trailing content
      "\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"n\"}",    // byte-order mark
      R"(["id","name"])",
      "{\"id\":\"\xFF\",\"name\":\"n\"}",              // invalid UTF-8
  };
  for (const char* text : rejected) EXPECT_FALSE(parse_skill_import(text)) << text;

  auto s =
      parse_skill_import(" \n{\"id\":\"a\",\"name\":\"\",\"unknown\":[1,{}],\"good_review_hook\":{\"text\":\"好\"}}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "a");
  EXPECT_EQ(s->name, "");
  EXPECT_FALSE(s->enabled_by_default);
  EXPECT_EQ(s->good_review_hook, "好");
}

TEST(SkillFile, KeywordNormalisation) {
  // Text up to the first full-width colon is a label and is dropped. The rest is split at
  // punctuation, bars and spaces but not at tabs, and entries with nothing left after the markup
  // is removed disappear.
  EXPECT_EQ(normalize_trigger_keywords({"门槛：满减、折扣", "包装 文案|出餐", "** **", "**", "`代码`，x；y\tz"}),
            (std::vector<std::string>{"满减", "折扣", "包装", "文案", "出餐", "代码", "x", "y\tz"}));
  // Only the first colon ends a label, and only one pair of asterisks is removed, so the third one
  // stays.
  EXPECT_EQ(normalize_trigger_keywords({"a：b：c", "***粗体"}), (std::vector<std::string>{"b：c", "*粗体"}));
}

TEST(SkillFile, CategoryManifest) {
  SkillImport s;
  EXPECT_EQ(category_skill_manifest(s), R"({"reply_system_prompt":"","brand_adapt":"","good_review_hook":""})");
  s.reply_system_prompt = "\u3000 ";
  s.reply_rules = "  先道歉  ";
  s.brand_adapt = " 品牌 ";
  // A prompt of nothing but whitespace, the ideographic space included, counts as missing, and the
  // trimmed reply_rules take its place. brand_adapt keeps its spaces.
  EXPECT_EQ(category_skill_manifest(s),
            R"({"reply_system_prompt":"先道歉","brand_adapt":" 品牌 ","good_review_hook":""})");
  // The hook is the lenient field: a string, or an object with a string "text", gives the hook,
  // and other shapes give an empty one. They must not make the whole import fail, as null does for
  // version.
  auto hook = [](const char* json) {
    return parse_skill_import(std::string(R"({"id":"r","name":"n","good_review_hook":)") + json + "}")
        ->good_review_hook;
  };
  EXPECT_EQ(hook(R"("谢谢光临")"), "谢谢光临");
  EXPECT_EQ(hook(R"({"text":"再来哦","x":1})"), "再来哦");
  EXPECT_EQ(hook(R"(["再来哦"])"), "");
  EXPECT_EQ(hook(R"({"text":5})"), "");
  EXPECT_EQ(hook("null"), "");
}

class Skills : public ::testing::Test {
 protected:
  // Timestamps are compared exactly below, so the clock is fixed for each test; TearDown releases
  // it again for tests that run later in the same process.
  void SetUp() override { set_clock_for_tests(1'700'000'000); }
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  std::string call_ok(const std::string& name, const std::string& args = "{}") {
    Answer a = app.call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << a.json;
    // Returns the JSON text unparsed, so comparisons also pin the order of the members.
    return a.json;
  }
  void exec(const std::string& sql) { ASSERT_TRUE(app.state().lock()->exec(sql)) << sql; }
  std::int64_t count(const std::string& sql) { return query_int(*app.state().lock(), sql); }
  std::string text(const std::string& sql) {
    // The database handle is declared before the statement, so the statement is destroyed first,
    // while the handle is still held.
    auto db = app.state().lock();
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return *st->text(0);
  }
  void upsert(const std::string& json, std::string_view package_version = "2024.06") {
    auto s = parse_skill_import(json);
    ASSERT_TRUE(s) << json;
    upsert_skill(*app.state().lock(), *s, package_version);
  }

  TestApp app;
};

TEST_F(Skills, CatalogueSkillGetsDefaultsOthersKeepTheirOwn) {
  upsert(R"({"id":"pricing_advisor_v1_0","name":"定价","how_to_use":"  ","trigger_keywords":["满减、折扣","**"]})");
  upsert(R"({"id":"pricing_advisor_v1_1","name":"定价2","how_to_use":"  ","trigger_keywords":["满减、折扣"]})");
  // The lookup uses the full id with its version: v1_0 is in the catalogue, and v1_1 gets nothing
  // from it although both shorten to the same id. The blank how_to_use is filled in only for v1_0,
  // and only its keywords are split.
  const CatalogueSkill* entry = find_catalogue_skill("pricing_advisor_v1_0");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(text("SELECT how_to_use FROM skills WHERE id='pricing_advisor_v1_0'"), entry->how_to_use);
  EXPECT_EQ(text("SELECT user_pain_points FROM skills WHERE id='pricing_advisor_v1_0'"),
            R"(["不知道满减门槛设多少才不亏本","优惠券发多少面额才不白送","套餐怎么搭客单价才涨",)"
            R"("新客立减力度小没效果、大了又亏","同行都在做啥活动我没数"])");
  EXPECT_EQ(text("SELECT trigger_keywords FROM skills WHERE id='pricing_advisor_v1_0'"), R"(["满减","折扣"])");
  EXPECT_EQ(text("SELECT how_to_use FROM skills WHERE id='pricing_advisor_v1_1'"), "  ");
  EXPECT_EQ(text("SELECT user_pain_points FROM skills WHERE id='pricing_advisor_v1_1'"), "[]");
  EXPECT_EQ(text("SELECT trigger_keywords FROM skills WHERE id='pricing_advisor_v1_1'"), R"(["满减、折扣"])");
  // Two flags in one number: 1 means enabled_by_default 0 and enabled 1, so installing enables a
  // skill even if its file does not ask for it.
  EXPECT_EQ(count("SELECT enabled_by_default*10 + enabled FROM skills WHERE id='pricing_advisor_v1_1'"), 1);
  EXPECT_EQ(text("SELECT tools || related_skills || package_version FROM skills WHERE id='pricing_advisor_v1_1'"),
            "[][]2024.06");
}

TEST_F(Skills, ReinstallReplacesTheRowAndEnablesIt) {
  upsert(R"({"id":"s_v1","name":"旧","enabled_by_default":true})");
  exec("UPDATE skills SET enabled = 0");
  set_clock_for_tests(1'700'000'500);
  upsert(R"({"id":"s_v1","name":"新","tools":["search_knowledge"]})", "2024.07");
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills"), 1);
  // Reads as name 新, enabled 1, enabled_by_default 0, imported_at 1700000500, then tools and
  // version. The old row's default of true is gone because the new file leaves it out.
  EXPECT_EQ(text("SELECT name || enabled || enabled_by_default || imported_at || tools || package_version FROM skills"),
            "新101700000500[\"search_knowledge\"]2024.07");

  auto reply = parse_skill_import(R"({"id":"tea_reply","name":"奶茶","scope":"reply","category":"奶茶"})");
  upsert_installed_skill(*app.state().lock(), *reply, category_skill_manifest(*reply), "2024.07");
  upsert_installed_skill(*app.state().lock(), *reply, category_skill_manifest(*reply), "2024.08");
  EXPECT_EQ(
      text("SELECT scope || enabled || package_version || installed_at FROM installed_skills WHERE id='tea_reply'"),
      "reply12024.081700000500");
}

TEST_F(Skills, ListQaSkills) {
  EXPECT_EQ(call_ok("list_qa_skills"), "[]");
  // Row b holds lists that are broken, NULL or of the wrong element type, and row a has an empty
  // string and a blob. They must all read as empty values, while the disabled row c is left out.
  exec("INSERT INTO skills (id, name, description, trigger_keywords, related_skills, tools, how_to_use, "
       "user_pain_points, enabled) VALUES "
       "('b','乙','d','not json',NULL,'[\"t\"]',NULL,'[1]',1),"
       "('a','甲','d2','[\"k\"]','[]','',x'00','[\"p\"]',1),"
       "('c','丙','d3','[]','[]','[]','','[]',0)");
  // By the UTF-8 bytes of the name: 乙 (E4 B9 99) before 甲 (E7 94 B2).
  EXPECT_EQ(call_ok("list_qa_skills"),
            R"([{"id":"b","name":"乙","description":"d","trigger_keywords":[],"related_skills":[],"tools":["t"],)"
            R"("how_to_use":"","user_pain_points":[]},)"
            R"({"id":"a","name":"甲","description":"d2","trigger_keywords":["k"],"related_skills":[],"tools":[],)"
            R"("how_to_use":"","user_pain_points":["p"]}])");
  // A NULL description is not tolerated as a NULL list is: the whole command fails.
  exec("UPDATE skills SET description = NULL WHERE id = 'b'");
  Answer a = app.call("list_qa_skills");
  EXPECT_FALSE(a.ok);
}

TEST_F(Skills, ListCategorySkills) {
  exec("DELETE FROM installed_skills");
  EXPECT_EQ(call_ok("list_category_skills"), "[]");
  exec("INSERT INTO installed_skills (id, name, scope, enabled, installed_at) VALUES "
       "('z','乙','reply',1,0),('y','甲','reply',1,0),('q','问答','qa',1,0),('off','关','reply',0,0)");
  // Only enabled rows of scope "reply" are listed. Sorting by id would put y first, so the order
  // must not come from the id.
  EXPECT_EQ(call_ok("list_category_skills"), R"([{"id":"z","name":"乙"},{"id":"y","name":"甲"}])");
  exec("UPDATE installed_skills SET name = NULL WHERE id = 'z'");
  EXPECT_FALSE(app.call("list_category_skills").ok);
}

TEST_F(Skills, DeleteKeepsPassagesWhileAnotherVersionRemains) {
  exec("INSERT INTO skills (id, name) VALUES ('pricing_advisor_v1_0','a'),('pricing_advisor_v1_1','b')");
  exec("INSERT INTO knowledge (id, raw_text, skill_id, created_at) VALUES "
       "('k1','x','pricing_advisor',0),('k2','y','pricing_advisor',0),('k3','z',NULL,0),('k4','w','',0)");
  exec("INSERT INTO telemetry (event, source, target, ts) VALUES "
       "('e','pricing_advisor','x','t'),('e','y','pricing_advisor','t'),('e','other','x','t')");
  // Telemetry that names the shortened id as source or target goes with the first deletion. The
  // passages stay, because v1_1 still shares them.
  EXPECT_EQ(call_ok("delete_qa_skill", R"({"skillId":"pricing_advisor_v1_0"})"),
            R"({"skills_deleted":1,"knowledge_deleted":0,"installed_deleted":0,"telemetry_deleted":2})");
  // No version is left now, so k1 and k2 go too. k3 and k4 belong to no skill and must survive.
  EXPECT_EQ(call_ok("delete_qa_skill", R"({"skillId":"pricing_advisor_v1_1"})"),
            R"({"skills_deleted":1,"knowledge_deleted":2,"installed_deleted":0,"telemetry_deleted":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE id IN ('k3','k4')"), 2);
}

TEST_F(Skills, DeleteUnknownAndEmptyIdsAndReplyRows) {
  exec("INSERT INTO knowledge (id, raw_text, skill_id, created_at) VALUES ('k1','x','ghost',0),('k2','y','',0)");
  // No skill row has this id, yet the passages under its shortened form "ghost" are still removed.
  EXPECT_EQ(call_ok("delete_qa_skill", R"({"skillId":"ghost_v2"})"),
            R"({"skills_deleted":0,"knowledge_deleted":1,"installed_deleted":0,"telemetry_deleted":0})");
  // An empty id must not match rows whose skill_id is empty, or it would delete k2, which belongs
  // to no skill.
  EXPECT_EQ(call_ok("delete_qa_skill", R"({"skillId":""})"),
            R"({"skills_deleted":0,"knowledge_deleted":0,"installed_deleted":0,"telemetry_deleted":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE id = 'k2'"), 1);
  exec("INSERT INTO installed_skills (id, name, scope, installed_at) VALUES ('tea_reply','奶茶','reply',0)");
  EXPECT_EQ(call_ok("delete_qa_skill", R"({"skillId":"tea_reply"})"),
            R"({"skills_deleted":0,"knowledge_deleted":0,"installed_deleted":1,"telemetry_deleted":0})");
  EXPECT_FALSE(app.call("delete_qa_skill", "{}").ok);
}

}  // namespace
