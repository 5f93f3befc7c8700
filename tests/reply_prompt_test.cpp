/*
 * Pins the text of the reply system prompt. Golden tests compare the whole string, while the
 * others look for fragments, section counts or the ending. A typical test opens a fresh TestApp,
 * changes rows and settings, and then calls build, which loads the shop sections and assembles the
 * prompt from them and the database. The strict reading of skill manifests and the loading of shop
 * sections are also tested on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/settings.h"
#include "replies/reply_prompt.h"
#include "support/prompt_goldens.h"
#include "support/test_env.h"

using namespace velmora;
using velmora::testing::TestApp;

namespace {

// Takes several statements in one string, as the seeding blocks below do. A failed ASSERT here
// returns from this helper only; the calling test is marked as failed but goes on.
void exec(Database& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
}

void insert_skill(Database& db, const std::string& id, const std::string& manifest, const char* scope = "reply",
                  int enabled = 1) {
  // OR REPLACE lets a test install the same id again with another manifest, scope or enabled flag,
  // without deleting the old row first.
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO installed_skills (id, name, version, scope, category, description, manifest, enabled, "
      "package_version, installed_at) VALUES (?1, '测试技能', '1.0.0', ?2, '面条', '', ?3, ?4, 'test', 0)");
  ASSERT_TRUE(stmt.has_value());
  stmt->bind(1, id).bind(2, scope).bind(3, manifest).bind(4, enabled);
  ASSERT_TRUE(stmt->run().has_value());
}

constexpr const char* kNoodleSkill = R"({"reply_system_prompt":"  先认具体的面条问题。\n","brand_adapt":"语气利落。",)"
                                     R"("good_review_hook":"\u3000好评强调手工现做。","extra":{"a":1}})";

// Builds the prompt the way a command does: sections, then the prompt.
std::string build(TestApp& t, std::string_view main_type, ReviewEmotion emotion, std::string_view style,
                  std::string_view platform, std::string_view custom_samples = "") {
  // The lock is held until the prompt is finished. Callers therefore do their own database work in
  // an inner block, or on a temporary that ends with its statement, before calling this.
  auto db = t.state().lock();
  auto sections = load_shop_kb_sections(*db);
  EXPECT_TRUE(sections.has_value());
  // If loading failed, the expectation above has already marked the test as failed, and empty
  // sections let it carry on without reading a missing value.
  return build_reply_system_prompt(*db, main_type, emotion, style, platform, sections.value_or(ShopKbSections{}),
                                   custom_samples);
}

// Counts matches that do not overlap, since the search resumes after the end of the last one. The
// searched text must not be empty: the step would be zero and the loop would not end.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace

TEST(ReplySystemPrompt, GoldenGoodReviewWithNothingElse) {
  TestApp t;
  // A fresh database comes with seeded shop knowledge, which would otherwise show up in the
  // prompt.
  exec(*t.state().lock(), "DELETE FROM shop_kb");
  EXPECT_EQ(build(t, "好", ReviewEmotion::Satisfied, "风趣", "美团"), velmora::testing::kGoldenGoodPlain);
}

TEST(ReplySystemPrompt, GoldenFreshDatabaseBadReview) {
  TestApp t;  // the seeded shop knowledge, nothing else
  EXPECT_EQ(build(t, "差", ReviewEmotion::Anger, "诚恳", "美团"), velmora::testing::kGoldenFreshBadAnger);
}

TEST(ReplySystemPrompt, GoldenGoodReviewWithEverything) {
  TestApp t;
  {
    auto db = t.state().lock();
    // The rows mix usable entries with ones that test the filters: a disabled info row, replies of
    // another type or with a NULL type, and a template for another type or holding only spaces.
    // The golden text fixes the outcome for all of them at once.
    exec(*db, R"SQL(
INSERT INTO shop_kb (id, kind, key, value) VALUES ('bl-1', 'blacklist', '称呼', '亲亲');
INSERT INTO shop_kb (id, kind, key, value) VALUES ('bl-2', 'blacklist', '卖萌', '么么哒');
INSERT INTO shop_kb (id, kind, key, value, enabled) VALUES ('info-0', 'info', '停用', '不该出现', 0);
INSERT INTO shop_kb (id, kind, key, value) VALUES ('info-1', 'info', '营业时间', '营业到晚上十点');
INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('r1', '常来呀，给您留位', '好', 100);
INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('r2', '谢谢老铁，面是现拉的', '好', 200);
INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('r3', '差评回复', '差', 150);
INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('r4', '没有类型的回复', NULL, 300);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('t0', '', '  本店通用话术 ', 0);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('t1', '好', '总部好评话术', 1);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('t2', '差', '差评话术', 0);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('t3', '好', '   ', 0);
)SQL");
    insert_skill(*db, "test.noodles", kNoodleSkill);
    ASSERT_TRUE(set_config(*db, "active_category_skill", "test.noodles").has_value());
    // Stored although the build call below passes samples of its own, so the golden also covers
    // both sources being present. The samples passed with the call take precedence.
    ASSERT_TRUE(set_config(*db, "custom_samples", "设置里的语气样例").has_value());
  }
  EXPECT_EQ(build(t, "好", ReviewEmotion::Delight, "幽默化解", "抖音外卖",
                  "  我们家说话就这样，直来直去～\n菜不好吃您直接说\u3000"),
            velmora::testing::kGoldenGoodFullHouse);
}

TEST(ReplySystemPrompt, GoldenMiddlingComplaint) {
  TestApp t;
  {
    auto db = t.state().lock();
    exec(*db, "INSERT INTO store_templates (id, kind, value, locked) VALUES ('tm', '中', '中评话术', 0)");
    insert_skill(*db, "test.noodles", kNoodleSkill);
    ASSERT_TRUE(set_config(*db, "active_category_skill", "test.noodles").has_value());
    ASSERT_TRUE(set_config(*db, "custom_samples", "  设置里的语气样例 ").has_value());
  }
  // Blank samples of the review fall back to the setting; an empty style gets the default persona.
  EXPECT_EQ(build(t, "中", ReviewEmotion::Helpless, "", "京东外卖", " \u3000\n"),
            velmora::testing::kGoldenMiddlingComplaint);
}

TEST(ReplySystemPrompt, ToneEmotionGuideAndVariants) {
  TestApp t;

  // Sarcasm on a bad review: no guide, and the disappointed variants.
  std::string sarcasm = build(t, "差", ReviewEmotion::Sarcasm, "诚恳", "美团");
  // The three newlines before the persona heading show that the guide's place is empty; a guide
  // would stand between the tone text and that heading.
  EXPECT_NE(sarcasm.find("不要写「确实做得不到位」「严查」「为了表达歉意」这类培训腔。\n\n\n【人格】"),
            std::string::npos);
  EXPECT_NE(sarcasm.find(
                "\n· 道歉：真对不住，让您白期待了 / 这结果确实没达到您该有的体验，怪我们 / 让您失望了，是我们没做好\n"),
            std::string::npos);
  // A bad review never gets a promotion line, a middling one the softer label.
  EXPECT_EQ(sarcasm.find("推销规则"), std::string::npos);
  // This test inserts no shop data, so the promoted item comes from the seeded knowledge.
  // Satisfied is combined with 中 here, and the expected label tells the model not to force the
  // promotion.
  EXPECT_NE(build(t, "中", ReviewEmotion::Satisfied, "诚恳", "美团")
                .find("\n推销规则（顾客提到满意点时可轻推一条，不强求）：招牌芋泥波波奶茶（第二杯半价）\n"),
            std::string::npos);

  std::string helpless = build(t, "差", ReviewEmotion::Helpless, "诚恳", "美团");
  EXPECT_NE(helpless.find("【情绪:无奈吐槽】"), std::string::npos);
  EXPECT_NE(
      helpless.find("\n· 软收尾：下次您备注一声，我提前给您处理好 / 您再来，我给您安排妥当 / 往后您多指点，我们改"),
      std::string::npos);

  // Variants are for bad reviews only; any other main type uses the bad-review tone without a guide.
  EXPECT_EQ(build(t, "好", ReviewEmotion::Satisfied, "诚恳", "美团").find("【话术变体参考"), std::string::npos);
  // An empty main type stands for any value outside the three known ones.
  std::string other = build(t, "", ReviewEmotion::Anger, "诚恳", "美团");
  EXPECT_NE(other.find("这类培训腔。\n\n\n【人格】"), std::string::npos);
  EXPECT_EQ(other.find("【话术变体参考"), std::string::npos);

  // The guide depends on type and emotion together. For 中, Anger and Delight share the catch-all
  // guide, while Disappointment and Neutral have their own. For 好, Anger still gets the ordinary
  // praise guide, but Sarcasm gets a warning not to answer with thanks.
  struct GuideCase {
    const char* main_type;
    ReviewEmotion emotion;
    const char* guide;
  } guides[] = {
      {"差", ReviewEmotion::Disappointment, "\n【情绪:失望】"},
      {"中", ReviewEmotion::Disappointment, "\n【情绪:中评-失望/吐槽】"},
      {"中", ReviewEmotion::Neutral, "\n【情绪:中评-中性】"},
      {"中", ReviewEmotion::Anger, "\n【情绪:中评-其他】"},
      {"中", ReviewEmotion::Delight, "\n【情绪:中评-其他】"},
      {"好", ReviewEmotion::Sarcasm, "\n【情绪:阴阳怪气-好评星级但负向】⚠️ 不要回\"谢谢好评\"！"},
      {"好", ReviewEmotion::Anger, "\n【情绪:好评】"},
  };
  for (const auto& g : guides) {
    EXPECT_NE(build(t, g.main_type, g.emotion, "诚恳", "美团").find(g.guide), std::string::npos) << g.guide;
  }
}

TEST(ReplySystemPrompt, PersonasAndRegisters) {
  TestApp t;
  exec(*t.state().lock(), "DELETE FROM shop_kb");
  // Some styles share a persona, such as 官方 and 专业官方. Names are matched exactly: " 风趣" with its
  // leading space is not recognised and gets the owner persona, the same one an empty style gets.
  struct Case {
    const char* style;
    const char* persona_start;
  } personas[] = {
      {"俏皮", "你是爱唠嗑的店员"},       {"官方", "你是品牌客服"},
      {"专业官方", "你是品牌客服"},       {"补偿", "你只干一件事"},
      {"自定义", "按商家在「我的语气」"}, {"幽默化解", "你是个会开玩笑的老板"},
      {"诚恳", "你是老板本人"},           {"", "你是老板本人"},
      {" 风趣", "你是老板本人"},
  };
  for (const auto& p : personas) {
    // The search text includes the heading and the blank line before it, so the persona must stand
    // at the very start of its section and a match elsewhere does not count.
    EXPECT_NE(
        build(t, "好", ReviewEmotion::Neutral, p.style, "美团").find(std::string("\n\n【人格】") + p.persona_start),
        std::string::npos)
        << p.style;
  }
  // 京东外卖 and 其他 expect the same general line, so a platform without its own register still gets
  // one and the section does not disappear.
  struct Register {
    const char* platform;
    const char* line;
  } registers[] = {
      {"淘宝闪购", "【平台语境】年轻化、轻快，可稍俏皮（称呼习惯：宝/友友）\n"},
      {"大众点评", "【平台语境】礼貌、体面，偏正式诚恳（称呼习惯：贵宾/客人）\n"},
      {"京东外卖", "【平台语境】通用诚恳（称呼习惯：亲）\n"},
      {"其他", "【平台语境】通用诚恳（称呼习惯：亲）\n"},
  };
  for (const auto& r : registers) {
    EXPECT_NE(build(t, "好", ReviewEmotion::Neutral, "诚恳", r.platform).find(r.line), std::string::npos) << r.platform;
  }
}

TEST(ReplySystemPrompt, TonalSamples) {
  TestApp t;
  // Nothing is stored yet and the passed samples are blank, so the whole section is missing,
  // heading included.
  EXPECT_EQ(build(t, "好", ReviewEmotion::Neutral, "诚恳", "美团", " \n").find("【商家习惯语气示例】"),
            std::string::npos);
  ASSERT_TRUE(set_config(*t.state().lock(), "custom_samples", "设置样例").has_value());
  // A lone full-width space also counts as blank, so the stored setting is used.
  EXPECT_NE(
      build(t, "好", ReviewEmotion::Neutral, "诚恳", "美团", "\u3000").find("\n【商家习惯语气示例】设置样例\n（以上为"),
      std::string::npos);
  // Samples passed with the call replace the setting; the two are not joined.
  std::string own = build(t, "好", ReviewEmotion::Neutral, "诚恳", "美团", "本条样例");
  EXPECT_NE(own.find("【商家习惯语气示例】本条样例\n"), std::string::npos);
  EXPECT_EQ(own.find("设置样例"), std::string::npos);
}

TEST(ReplySystemPrompt, CategorySkillSections) {
  TestApp t;
  // Reuses one skill id, so each call overwrites the previous manifest and makes it active again.
  auto set_skill = [&](const std::string& manifest, const char* scope = "reply", int enabled = 1) {
    auto db = t.state().lock();
    insert_skill(*db, "test.skill", manifest, scope, enabled);
    ASSERT_TRUE(set_config(*db, "active_category_skill", "test.skill").has_value());
  };
  // Returns one digit per section in the order rules, good-review hook, brand tone. "101" thus
  // means rules and tone without the hook, and a 2 would reveal a section written twice.
  auto sections = [&](const char* main_type) {
    std::string p = build(t, main_type, ReviewEmotion::Neutral, "诚恳", "美团");
    return std::to_string(count_of(p, "【品类专属回复规则】")) + std::to_string(count_of(p, "【好评场景引导】")) +
           std::to_string(count_of(p, "【品牌语气适配】"));
  };
  set_skill(R"({"reply_system_prompt":"规则","brand_adapt":"语气","good_review_hook":"引导"})");
  // The hook appears for 好 only; the other types keep the rules and the brand tone.
  EXPECT_EQ(sections("好"), "111");
  EXPECT_EQ(sections("中"), "101");
  EXPECT_EQ(sections("差"), "101");
  // A white-space hook drops only its own section.
  set_skill(R"({"reply_system_prompt":"规则","brand_adapt":" ","good_review_hook":"\u3000"})");
  EXPECT_EQ(sections("好"), "100");
  // A manifest without brand_adapt is unreadable: no skill at all.
  set_skill(R"({"reply_system_prompt":"规则","good_review_hook":"引导"})");
  EXPECT_EQ(sections("好"), "000");
  // Disabled, of another scope, or not installed: no skill.
  set_skill(R"({"reply_system_prompt":"规则","brand_adapt":"语气","good_review_hook":"引导"})", "reply", 0);
  EXPECT_EQ(sections("好"), "000");
  set_skill(R"({"reply_system_prompt":"规则","brand_adapt":"语气","good_review_hook":"引导"})", "qa", 1);
  EXPECT_EQ(sections("好"), "000");
  // Restores a working skill first, so that the zeros below can only come from the setting: once
  // it names an id that is not installed, once it is empty. An installed and enabled skill is not
  // used unless the setting names it.
  set_skill(R"({"reply_system_prompt":"规则","brand_adapt":"语气","good_review_hook":"引导"})");
  ASSERT_TRUE(set_config(*t.state().lock(), "active_category_skill", "cate.none").has_value());
  EXPECT_EQ(sections("好"), "000");
  ASSERT_TRUE(set_config(*t.state().lock(), "active_category_skill", "").has_value());
  EXPECT_EQ(sections("好"), "000");
}

TEST(CategorySkill, StrictReading) {
  // The three known members must be present exactly once and be strings, so null, a number or a
  // repeated brand_adapt makes the manifest unreadable. White space around the object is accepted,
  // but a byte order mark, a second value or an enclosing array is not.
  struct Case {
    const char* manifest;
    bool readable;
  } cases[] = {
      {R"({"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c"})", true},
      {R"( {"good_review_hook":"c","brand_adapt":"b","reply_system_prompt":"a","x":[1,{"y":2}]} )", true},
      // Other members are ignored, even when repeated.
      {R"({"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c","x":1,"x":2})", true},
      {R"({"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c","x":{"y":1,"y":2}})", true},
      {R"({"reply_system_prompt":"a","brand_adapt":"b"})", false},
      {R"({"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c","brand_adapt":"b"})", false},
      {R"({"reply_system_prompt":"a","brand_adapt":null,"good_review_hook":"c"})", false},
      {R"({"reply_system_prompt":"a","brand_adapt":1,"good_review_hook":"c"})", false},
      {R"({"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c"} x)", false},
      {R"({"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c"}{})", false},
      {R"([{"reply_system_prompt":"a","brand_adapt":"b","good_review_hook":"c"}])", false},
      {"\xEF\xBB\xBF{\"reply_system_prompt\":\"a\",\"brand_adapt\":\"b\",\"good_review_hook\":\"c\"}", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_category_skill(c.manifest).has_value(), c.readable) << c.manifest;
  auto skill = parse_category_skill(R"({"reply_system_prompt":"规则","brand_adapt":"语气","good_review_hook":"引导"})");
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->reply_system_prompt, "规则");
  EXPECT_EQ(skill->brand_adapt, "语气");
  EXPECT_EQ(skill->good_review_hook, "引导");
}

TEST(ReplySystemPrompt, ApprovedRepliesNewestFiveOfTheSameType) {
  TestApp t;
  {
    auto db = t.state().lock();
    // Creation times run from 10 to 80, so reply 8 is the newest. The 差 reply at 65 and the
    // unreadable one at 75 fall among the newest times, where a missing type filter or a wrong
    // count would change the result.
    for (int i = 1; i <= 8; ++i) {
      exec(*db, "INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('g" + std::to_string(i) +
                    "', '好评回复" + std::to_string(i) + "', '好', " + std::to_string(i * 10) + ")");
    }
    exec(*db,
         "INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('b1', '差评回复', '差', 65)");
    // An unreadable text is skipped without counting.
    exec(*db, "INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('x1', X'00', '好', 75)");
  }
  std::string p = build(t, "好", ReviewEmotion::Neutral, "诚恳", "美团");
  // Five replies, 8 down to 4, remain. Had the unreadable row at 75 used up a place, the list
  // would stop at 5. Checking the end of the prompt also proves that no sixth reply follows.
  EXPECT_TRUE(p.ends_with("】\n好评回复8\n---\n好评回复7\n---\n好评回复6\n---\n好评回复5\n---\n好评回复4")) << p;
  EXPECT_EQ(p.find("\n差评回复"), std::string::npos);
  EXPECT_NE(build(t, "差", ReviewEmotion::Neutral, "诚恳", "美团").find("】\n差评回复"), std::string::npos);
  // With no approved reply of this type the heading is left out too, so no empty section remains.
  EXPECT_EQ(build(t, "中", ReviewEmotion::Neutral, "诚恳", "美团").find("【商家认可的类似回复风格参考"),
            std::string::npos);
}

TEST(ReplySystemPrompt, StoreTemplatesHeadOfficeFirst) {
  TestApp t;
  // Insertion order differs from the expected output on purpose: the locked 差 template is added
  // third but has to come first. The locked 中 template shows that head-office texts are filtered
  // by type as well.
  exec(*t.state().lock(), R"SQL(
INSERT INTO store_templates (id, kind, value, locked) VALUES ('a', '', '本店通用', 0);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('b', '差', '本店差评', 0);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('c', '差', '总部差评', 1);
INSERT INTO store_templates (id, kind, value, locked) VALUES ('d', '中', '别的类型', 1);
INSERT INTO merchant_reply_library (id, text, main_type, created_at) VALUES ('r', '认可的回复', '差', 1);
)SQL");
  // Approved replies come before the templates, with one "---" between the groups. Templates are
  // separated by a plain newline: head office first, then the shop's general text, then the shop's
  // text for this type.
  std::string p = build(t, "差", ReviewEmotion::Neutral, "诚恳", "美团");
  EXPECT_TRUE(
      p.ends_with("\n认可的回复\n---\n【总部统一话术·差】总部差评\n【本店话术·通用】本店通用\n【本店话术·差】本店差评"))
      << p;
}

TEST(ReplySystemPrompt, FailedQueriesLeaveTheirPartOut) {
  TestApp t;
  {
    auto db = t.state().lock();
    exec(*db, "INSERT INTO store_templates (id, kind, value, locked) VALUES ('a', '', '本店通用', 0)");
    // Dropping the table makes the query for approved replies fail. The templates must still
    // follow directly after the heading, with no leftover separator.
    exec(*db, "DROP TABLE merchant_reply_library");
  }
  EXPECT_TRUE(build(t, "好", ReviewEmotion::Neutral, "诚恳", "美团").ends_with("】\n【本店话术·通用】本店通用"));
}

TEST(ShopKbSections, EnabledRowsByKindAsStored) {
  TestApp t;
  {
    auto db = t.state().lock();
    // Holds at least one row of each kind, plus a disabled, an empty and a space-padded value to
    // show what the loader filters and what it leaves alone.
    exec(*db, R"SQL(
DELETE FROM shop_kb;
INSERT INTO shop_kb (id, kind, key, value) VALUES ('i1', 'info', 'k', ' 留空格 ');
INSERT INTO shop_kb (id, kind, key, value) VALUES ('c1', 'comp', 'k', '补偿一');
INSERT INTO shop_kb (id, kind, key, value, enabled) VALUES ('c2', 'comp', 'k', '停用补偿', 0);
INSERT INTO shop_kb (id, kind, key, value) VALUES ('c3', 'comp', 'k', '');
INSERT INTO shop_kb (id, kind, key, value) VALUES ('f1', 'craft', 'k', '工艺');
INSERT INTO shop_kb (id, kind, key, value) VALUES ('b1', 'blacklist', 'k', '黑名单');
INSERT INTO shop_kb (id, kind, key, value) VALUES ('r1', 'redline', 'k', '红线');
INSERT INTO shop_kb (id, kind, key, value) VALUES ('p1', 'promo', 'k', '爆品');
)SQL");
  }
  auto db = t.state().lock();
  auto s = load_shop_kb_sections(*db);
  ASSERT_TRUE(s.has_value());
  using V = std::vector<std::string>;
  // The disabled row is gone but the empty value stays: the loader filters on enabled and not on
  // content.
  EXPECT_EQ(s->comp, (V{"补偿一", ""}));
  EXPECT_EQ(s->promo, (V{"爆品"}));
  EXPECT_EQ(s->redline, (V{"红线"}));
  EXPECT_EQ(s->blacklist, (V{"黑名单"}));
  // The surrounding spaces survive, so code that needs trimmed values has to trim them itself.
  EXPECT_EQ(s->info, (V{" 留空格 "}));
  // A missing table has to be reported as a DbError. Empty sections would make a failed read look
  // like a shop with no knowledge entered.
  exec(*db, "DROP TABLE shop_kb");
  auto failed = load_shop_kb_sections(*db);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::DbError);
}
