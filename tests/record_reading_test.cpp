// Records read from outside JSON (request arguments, template packs, a
// model's dish list, an update package's manifest, a skill file) share one
// rule for keys given twice: a key the record reads makes it unreadable, a
// key it ignores stays ignored however often it appears. A skill file
// refuses every key given twice.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "knowledge/skills.h"
#include "knowledge/update_packages.h"
#include "profit/dish_cost_photos.h"
#include "store/template_pack.h"
#include "support/sql.h"
#include "support/test_env.h"
#include "util/json.h"

using namespace velmora;
using velmora::testing::query_int;
using velmora::testing::TestApp;

namespace {

// "ok" and what was read, or the error text.
std::string request(TestApp& t, const std::string& cmd, const std::string& args) {
  Answer a = t.call(cmd, args);
  return (a.ok ? "ok " : "error ") + a.json;
}

std::string pack(const std::string& document) {
  auto p = parse_template_pack(document);
  if (!p) return "error " + p.error();
  std::string out = "ok";
  for (const auto& tpl : p->templates) out += " " + tpl.id + "=" + tpl.value;
  return out;
}

std::string dishes(const std::string& answer) {
  std::string out = "dishes:";
  for (const auto& d : read_recognized_dishes(answer, false))
    out += " " + d.name + "=" + std::to_string(d.material_cost);
  return out;
}

std::string manifest(const std::string& text) {
  auto m = parse_package_manifest(text);
  if (!m) return "error " + m.error().message;
  return "ok " + m->version;
}

}  // namespace

TEST(RepeatedKeys, ReadKeysRefusedIgnoredKeysSkipped) {
  TestApp t;
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"argument given twice",
       [&] { return request(t, "set_config_value", R"({"key":"default_tone","value":"a","value":"b"})"); },
       R"(error "invalid args `value` for command `set_config_value`: duplicate field `value`")"},
      {"template member given twice",
       [&] {
         return request(t, "save_store_template", R"({"input":{"id":"t1","kind":"好","value":"a","value":"b"}})");
       },
       R"(error "invalid args `input` for command `save_store_template`: duplicate field `value`")"},
      {"record argument given twice",
       [&] {
         return request(t, "save_store_template",
                        R"({"input":{"id":"t1","kind":"","value":"a"},"input":{"id":"t1","kind":"","value":"b"}})");
       },
       R"(error "invalid args `input` for command `save_store_template`: duplicate field `input`")"},
      {"profile member given twice",
       [&] {
         return request(t, "save_store_profile",
                        R"({"profile":{"store_code":"S","store_name":"店","platforms":"","note":"a","note":"b"}})");
       },
       R"(error "invalid args `profile` for command `save_store_profile`: duplicate field `note`")"},
      {"shop knowledge member given twice",
       [&] {
         return request(t, "save_shop_kb",
                        R"({"input":{"id":null,"kind":"k","key":null,"value":"a","enabled":1,"value":"b"}})");
       },
       R"(error "invalid args `input` for command `save_shop_kb`: duplicate field `value`")"},
      {"screenshot list given twice",
       [&] { return request(t, "generate_batch_image", R"({"input":{"images":["a"],"images":[]}})"); },
       R"(error "invalid args `input` for command `generate_batch_image`: duplicate field `images`")"},
      {"pack: ignored key given twice",
       [] { return pack(R"({"templates":[{"id":"a","value":"v"}],"note":"a","note":"b"})"); }, "ok a=v"},
      {"pack: ignored template key given twice",
       [] { return pack(R"({"templates":[{"id":"a","value":"v","x":1,"x":[2]}]})"); }, "ok a=v"},
      {"pack: templates given twice", [] { return pack(R"({"templates":[],"templates":[{"id":"a"}]})"); },
       "error duplicate field `templates`"},
      {"pack: template value given twice", [] { return pack(R"({"templates":[{"id":"a","value":"1","value":"2"}]})"); },
       "error duplicate field `value`"},
      {"dish: ignored key given twice",
       [] { return dishes(R"([{"name":"宫保鸡丁","cost":12.5,"备注":"a","备注":"b"}])"); },
       "dishes: 宫保鸡丁=12.500000"},
      {"dish: cost given twice", [] { return dishes(R"([{"name":"宫保鸡丁","cost":12.5,"cost":3}])"); }, "dishes:"},
      {"dish: second choice name given twice",
       [] { return dishes(R"([{"name":"a","cost":1},{"dish":"b","dish":"c","cost":2}])"); }, "dishes:"},
      {"manifest: version given twice",
       [] { return manifest(R"({"version":"1.0","applies_to_min_app":"2.0.0","version":"9.9","signature":"c2ln"})"); },
       "error manifest.json 格式不对：duplicate field `version`"},
      {"manifest: ignored key given twice",
       [] { return manifest(R"({"version":"1.0","applies_to_min_app":"2.0.0","n":1,"n":2,"signature":"c2ln"})"); },
       "ok 1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;

  // Nothing of a refused request was stored.
  auto db = t.state().lock();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM store_templates WHERE id = 't1'"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM store_profile"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM shop_kb WHERE value IN ('a', 'b')"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM app_config WHERE key = 'default_tone' AND value IN ('a', 'b')"), 0);
}

// Error texts quote at most 32 characters of what they were sent: a key
// given twice is named by its excerpt however long it is. Records read
// fixed member names, so a long key reaches that text where every repeated
// key is refused (a skill file), or where a record's reader meets it.
TEST(RepeatedKeys, ALongRepeatedKeyIsNamedByItsExcerpt) {
  const std::string key(5000, 'k');
  const std::string named = "duplicate field `" + std::string(32, 'k') + "…`";
  const std::string twice = "\"" + key + "\":1,\"" + key + "\":2";
  struct Case {
    const char* what;
    std::function<std::string()> run;
  } cases[] = {
      {"skill file",
       [&] {
         std::string why;
         return parse_skill_import("{\"id\":\"s\",\"name\":\"n\"," + twice + "}", &why) ? "read" : why;
       }},
      {"member read from a record",
       [&] {
         auto doc = json_parse_record("{" + twice + "}");
         if (!doc) return "unparsed " + doc.error();
         const Json* member = json_object_get(*doc, key);
         if (!member) return std::string("no member");
         auto value = json_to_string(*member);
         return value ? "read" : value.error();
       }},
  };
  for (const auto& c : cases) {
    const std::string said = c.run();
    EXPECT_TRUE(said == named) << c.what << ": " << said.substr(0, 80) << " … (" << said.size()
                               << " bytes in all), want " << named;
  }
}
