// Question answering: retrieval, skill choice, the prompts (golden texts),
// the answer cut and ask_question against the fake chat server.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/timing.h"
#include "core/handler.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/qa.h"
#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/test_env.h"
#include "util/hash_embedding.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::FakeChatServer;
using velmora::testing::FakeReply;
using velmora::testing::save_test_provider;
using velmora::testing::TestApp;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

// Closes the general, passage and skill prompts alike, so the expected texts below append it.
constexpr const char* kLengthRule = "【字数约束】商家端对回答有 3000 字上限，请在本约束内作答，言简意赅，避免冗长。";

// Packs floats in the form the embedding column is read in: four bytes each, lowest byte first,
// whatever the byte order of the machine. 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
std::string blob_of(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// A vector with `first` at position 0 and zeros elsewhere.
std::vector<float> axis(float first, std::size_t n = 512) {
  // With one non-zero position, the score against axis(1.0f) is simply `first`, so a test can
  // choose a passage's score directly.
  std::vector<float> v(n, 0.0f);
  if (n > 0) v[0] = first;
  return v;
}

// The skill id has two empty forms that retrieval treats differently: nullopt stores NULL, a
// passage shared by all skills, while "" stores an empty text, seen only when no skill is in play.
void add_passage(Database& db, const std::string& id, const std::string& text, const std::string& blob,
                 std::optional<std::string> skill_id, std::optional<std::string> source = "规则.txt",
                 std::optional<std::string> version = "2024") {
  auto st = db.prepare("INSERT INTO knowledge (id, raw_text, embedding, version, source_doc, skill_id, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)");
  ASSERT_TRUE(st);
  st->bind(1, id)
      .bind(2, text)
      .bind_blob(3, blob.data(), blob.size())
      .bind(4, version)
      .bind(5, source)
      .bind(6, skill_id);
  ASSERT_TRUE(st->run());
}

// Tools and keywords are stored as the text given and not checked here, which lets a test store a
// tools value that is not JSON.
void add_skill(Database& db, const std::string& id, const std::string& name, const std::string& prompt,
               const std::string& tools, const std::string& keywords, int enabled = 1) {
  auto st = db.prepare("INSERT INTO skills (id, name, version, system_prompt, tools, trigger_keywords, enabled) "
                       "VALUES (?1, ?2, '1.0', ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(st);
  st->bind(1, id).bind(2, name).bind(3, prompt).bind(4, tools).bind(5, keywords).bind(6, enabled);
  ASSERT_TRUE(st->run());
}

std::vector<std::string> hit_texts(const std::vector<KnowledgeHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.text);
  return out;
}

class QaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = app.state().lock();
    // The tests compare exact hit lists and skill choices, so both tables start empty whatever a
    // new app puts in them.
    ASSERT_TRUE(db->prepare("DELETE FROM knowledge")->run());
    ASSERT_TRUE(db->prepare("DELETE FROM skills")->run());
  }
  TestApp app;
};

}  // namespace

TEST(QaPrompts, GoldenTexts) {
  EXPECT_EQ(qa_general_prompt(),
            std::string(
                "你是外卖商家运营助手。当前规则库未收录该问题，基于常识给商家简短可落地的建议；结尾必须加一句：AI生成·"
                "仅供参考。") +
                kLengthRule);

  // The first hit has a source and a version, the second neither. The source line of the prompt is
  // taken from the first.
  std::vector<KnowledgeHit> hits = {{"满减叠加规则", "平台规则.docx", "2024.3", 0.9}, {"配送费说明", {}, {}, 0.8}};
  EXPECT_EQ(qa_passage_prompt(hits, "满减怎么设？"),
            std::string("【角色】外卖商家运营助手，只依据【知识库片段】作答。\n"
                        "1. 仅用下方 Top3 片段（匹配度≥70%）内容回答；不许编造片段外规则。\n"
                        "2. 答完末尾追加：「来源：平台规则.docx（2024.3版）」供溯源。\n"
                        "3. 用商户口吻，短句、给动作，不写术语。\n"
                        "【知识库片段】\n"
                        "- 满减叠加规则\n"
                        "- 配送费说明\n"
                        "【用户问题】满减怎么设？") +
                kLengthRule);
  std::vector<KnowledgeHit> bare = {{"片段", {}, {}, 0.7}};
  EXPECT_NE(qa_passage_prompt(bare, "问").find("「来源：未知来源（?版）」"), std::string::npos);

  // The placeholder appears twice to show that each occurrence is replaced, not just the first.
  QaSkill skill{
      "pricing_advisor_v1_0", "定价顾问", "1.0", "你是定价顾问。问题：{merchant_input}。再说一遍：{merchant_input}",
      {"search_knowledge"},   {}};
  EXPECT_EQ(
      qa_skill_prompt(skill, "能涨价吗", hits),
      std::string("你是定价顾问。问题：能涨价吗。再说一遍：能涨价吗\n【知识库参考片段】\n- 满减叠加规则\n- 配送费说明\n"
                  "（仅依据上述片段与你的合规常识作答，不编造片段外规则）") +
          kLengthRule);
  // Without the tool, or without hits, the passages stay out.
  skill.tools = {"search_knowledge_v2"};
  EXPECT_EQ(qa_skill_prompt(skill, "问", hits), std::string("你是定价顾问。问题：问。再说一遍：问") + kLengthRule);
  skill.tools = {"search_knowledge"};
  EXPECT_EQ(qa_skill_prompt(skill, "问", {}), std::string("你是定价顾问。问题：问。再说一遍：问") + kLengthRule);

  EXPECT_EQ(qa_user_text(" 问题 ", std::nullopt), " 问题 ");
  EXPECT_EQ(qa_user_text("问题", std::string("a,b")), "问题\n\n【用户附带的数据文件内容（请基于它作答）】\na,b");
  // An attachment that is present but empty still adds the block title; only a missing one leaves
  // the question as it is.
  EXPECT_EQ(qa_user_text("问题", std::string()), "问题\n\n【用户附带的数据文件内容（请基于它作答）】\n");
}

TEST(QaCut, AnswerCutAtLastSentenceEnd) {
  // Takes three bytes in UTF-8, so a limit counted in bytes would cut these texts at a third of
  // the expected length.
  const std::string han = "字";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string exact = repeat(han, 3000);
  // Exactly 3000 characters is within the limit, so the text stays whole although it has no
  // sentence end.
  EXPECT_EQ(cut_answer(exact), exact);
  // A "。" at the 2990th character.
  const std::string with_end = repeat(han, 2989) + "。" + repeat(han, 510);
  EXPECT_EQ(cut_answer(with_end), repeat(han, 2989) + "。");
  // With no sentence end among the first 3000 characters, the cut falls right at the limit.
  EXPECT_EQ(cut_answer(repeat(han, 3500)), exact);
  // ASCII "." and "…" are not sentence ends; ";" and line feed are.
  EXPECT_EQ(cut_answer(repeat("a.", 1750)), repeat("a.", 1500));
  EXPECT_EQ(cut_answer(repeat("…", 3001)), repeat("…", 3000));
  // The last sentence end is used however early it comes: the text has 3003 characters, its only
  // end is the third, and three characters remain.
  EXPECT_EQ(cut_answer("ab;" + repeat(han, 3000)), "ab;");
  // Here 3 + 2996 characters precede the question mark, so it is the 3000th and still counts; only
  // the character after it is dropped.
  EXPECT_EQ(cut_answer("ab\n" + repeat(han, 2996) + "？" + "尾"), "ab\n" + repeat(han, 2996) + "？");
  // A sentence end right after the 3000th character does not count.
  EXPECT_EQ(cut_answer(repeat(han, 3000) + "。"), exact);

  EXPECT_EQ(cut_attachment(repeat(han, 20000)), repeat(han, 20000));
  // One character too many is dropped and a note is added, so the result is longer than 20,000
  // characters.
  EXPECT_EQ(cut_attachment(repeat(han, 20001)), repeat(han, 20000) + "\n…（内容过长已截断，仅保留前 2 万字）");
}

TEST_F(QaDb, RetrievalThresholdOrderAndCount) {
  auto db = app.state().lock();
  const float below = 0.6999f;
  // Each passage's text names its score, which makes the expected lists below readable.
  add_passage(*db, "k0", "0.6999", blob_of(axis(below)), std::nullopt);
  add_passage(*db, "k1", "0.71", blob_of(axis(0.71f)), std::nullopt);
  add_passage(*db, "k2", "0.8a", blob_of(axis(0.8f)), std::nullopt);
  add_passage(*db, "k3", "0.75", blob_of(axis(0.75f)), std::nullopt);
  add_passage(*db, "k4", "0.9", blob_of(axis(0.9f)), std::nullopt);
  add_passage(*db, "k5", "0.8b", blob_of(axis(0.8f)), std::nullopt, "b.docx", std::nullopt);
  add_passage(*db, "k6", "0.8c", blob_of(axis(0.8f)), std::nullopt, "c.docx");  // equal to the third: not taken
  auto hits = find_knowledge_hits(*db, axis(1.0f), std::nullopt);
  // Three hits at most, best first, and equal scores keep the order of insertion: "0.8a" before
  // "0.8b".
  EXPECT_EQ(hit_texts(hits), (std::vector<std::string>{"0.9", "0.8a", "0.8b"}));
  // The score is a float widened to double. The double 0.9 differs by about 2e-8, too much for
  // this comparison.
  EXPECT_DOUBLE_EQ(hits[0].score, static_cast<double>(0.9f));
  EXPECT_EQ(hits[2].source_doc, "b.docx");
  EXPECT_EQ(hits[2].version, std::nullopt);

  // The boundary: exactly 0.7 is a hit, 0.6999 is not.
  ASSERT_TRUE(db->prepare("DELETE FROM knowledge")->run());
  add_passage(*db, "b0", "0.6999", blob_of(axis(below)), std::nullopt);
  // The float 0.7 widened to double is about 0.69999999, below the double 0.7. Comparing against a
  // double threshold would lose this hit.
  add_passage(*db, "b1", "0.7", blob_of(axis(0.7f)), std::nullopt);
  EXPECT_EQ(hit_texts(find_knowledge_hits(*db, axis(1.0f), std::nullopt)), (std::vector<std::string>{"0.7"}));

  // Short and ragged blobs: 2050 bytes give 512 floats, 400 bytes give 100.
  ASSERT_TRUE(db->prepare("DELETE FROM knowledge")->run());
  std::vector<float> tail_only(512, 0.0f);
  tail_only[511] = 1.0f;
  // 512 floats take 2048 bytes and the two extra ones are ignored. The value sits in the last
  // position, so dropping a float too many would bring the score to 0.
  add_passage(*db, "r0", "ragged", blob_of(tail_only) + "xy", std::nullopt);
  std::vector<float> q(512, 0.0f);
  q[511] = 1.0f;
  q[99] = 1.0f;
  std::vector<float> short_vec(100, 0.0f);
  short_vec[99] = 0.75f;
  // Only the 100 positions present are compared: 1.0 times 0.75 at position 99 gives 0.75. The
  // ragged passage scores 1.0 from position 511 and so comes first.
  add_passage(*db, "r1", "short", blob_of(short_vec), std::nullopt);
  // A non-blob embedding and a non-text text are skipped.
  ASSERT_TRUE(
      db->prepare("INSERT INTO knowledge (id, raw_text, embedding, created_at) VALUES ('x', 'text', 'abc', 1)")->run());
  EXPECT_EQ(hit_texts(find_knowledge_hits(*db, q, std::nullopt)), (std::vector<std::string>{"ragged", "short"}));
}

TEST_F(QaDb, RetrievalSeesSharedAndOwnPassagesOnly) {
  auto db = app.state().lock();
  // The same embedding for the four passages gives them the same score, so only the skill filter
  // decides what is returned.
  const std::string b = blob_of(axis(0.9f));
  add_passage(*db, "s", "shared", b, std::nullopt);
  add_passage(*db, "h", "hand", b, std::string());
  add_passage(*db, "p", "pricing", b, std::string("pricing_advisor"));
  add_passage(*db, "o", "other", b, std::string("other_skill"));
  // The passage is stored under "pricing_advisor" and found for "pricing_advisor_v1_0", so the
  // version part of the skill id does not count. The passage with an empty skill id is left out
  // here.
  EXPECT_EQ(hit_texts(find_knowledge_hits(*db, axis(1.0f), std::string("pricing_advisor_v1_0"))),
            (std::vector<std::string>{"shared", "pricing"}));
  EXPECT_EQ(hit_texts(find_knowledge_hits(*db, axis(1.0f), std::nullopt)),
            (std::vector<std::string>{"shared", "hand"}));
  // An empty skill id behaves like none at all.
  EXPECT_EQ(hit_texts(find_knowledge_hits(*db, axis(1.0f), std::string())),
            (std::vector<std::string>{"shared", "hand"}));
}

TEST_F(QaDb, SkillChoiceByIdThenKeyword) {
  auto db = app.state().lock();
  // Its keyword would match the question about 满减 below, so only the blank prompt keeps it from
  // being chosen. U+3000 and line feeds count as blanks.
  add_skill(*db, "blank_v1", "空", " \u3000\n", "[]", R"(["满减"])");
  // Keywords are trimmed, so " ROI " matches as "roi". One made of blanks must be ignored, or it
  // would match far too much.
  add_skill(*db, "roi_v1", "投产", "投产提示", "[]", R"(["   ", " ROI "])");
  // The raw string leaves the escape to the JSON reader, which turns it into the Kelvin sign
  // U+212A.
  add_skill(*db, "kelvin_v1", "开尔文", "提示", "[]", R"(["\u212a值"])");
  add_skill(*db, "off_v1", "停用", "提示", "[]", R"(["满减"])", 0);
  add_skill(*db, "bad_v1", "坏", "提示", "not json", R"(["满减"])");

  auto pick = [&](std::string_view q, std::optional<std::string> id) {
    auto s = choose_qa_skill(*db, q, id);
    return s ? s->id : std::string("-");
  };
  // The id wins by itself; the question contains none of this skill's keywords.
  EXPECT_EQ(pick("怎么算", std::string("roi_v1")), "roi_v1");
  // A blank prompt is not usable: the keyword match runs instead.
  EXPECT_EQ(pick("满减怎么设", std::string("blank_v1")), "bad_v1");
  EXPECT_EQ(pick("我的roi太低", std::nullopt), "roi_v1");
  // Full-width letters are not folded to their ASCII forms, so they do not match.
  EXPECT_EQ(pick("我的ＲＯＩ", std::nullopt), "-");
  // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
  EXPECT_EQ(pick("k值是多少", std::nullopt), "kelvin_v1");
  EXPECT_EQ(pick("   ", std::nullopt), "-");
  // Ids are compared with case, and the keyword match that follows finds nothing in this question
  // either.
  EXPECT_EQ(pick("普通问题", std::string("ROI_V1")), "-");
}

// ask_question against the fake chat server.
class AskQuestion : public QaDb {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the tables are emptied only because of this
    // explicit call.
    QaDb::SetUp();
    set_chat_timing({20ms, 40ms, 3000ms});
    set_clock_for_tests(1700000000);
  }
  void TearDown() override {
    // Tasks still running must finish under the test's timing and clock. They must also end before
    // `server` goes away, which happens before `app` is destroyed because it belongs to the
    // derived class.
    app.wait_tasks();
    set_chat_timing(ChatTiming{});
    set_clock_for_tests(std::nullopt);
  }
  std::string add_provider(const std::string& modality) {
    return save_test_provider(app, {.base_url = server.base_url(), .modality = modality});
  }
  Answer ask(const OJson& args) { return app.call("ask_question", args.dump()); }
  OJson ask_ok(const OJson& args) {
    Answer a = ask(args);
    EXPECT_TRUE(a.ok) << a.json;
    return OJson::parse(a.json);
  }
  // at() throws when fewer requests arrived than expected, so the test fails cleanly instead of
  // reading past the end.
  OJson request(std::size_t i) { return OJson::parse(server.requests().at(i).body); }
  std::string system_of(const OJson& body) { return body["messages"][0]["content"].get<std::string>(); }
  std::int64_t used_tokens(const std::string& id) {
    return velmora::testing::query_int(*app.state().lock(),
                                       "SELECT token_used_month FROM model_providers WHERE id = '" + id + "'");
  }

  FakeChatServer server;
};

TEST_F(AskQuestion, SkillPath) {
  std::string pid = add_provider("text");
  // The lock is a temporary that ends with this statement, so the database is free again when the
  // question is asked.
  add_skill(*app.state().lock(), "pricing_advisor_v1_0", "定价顾问", "你是定价顾问：{merchant_input}", "[]",
            R"(["涨价"])");
  server.enqueue(FakeReply::completion("可以小步涨价。", "stop", 40));
  OJson r = ask_ok({{"question", "能涨价吗"}});
  // Both sides keep the order of their keys, so comparing the dumped text checks the field order
  // of the answer as well.
  EXPECT_EQ(
      r.dump(),
      OJson(
          {{"answer", "可以小步涨价。"}, {"source", "技能·定价顾问（1.0版）"}, {"version", "1.0"}, {"is_free", false}})
          .dump());
  OJson body = request(0);
  EXPECT_EQ(system_of(body), std::string("你是定价顾问：能涨价吗") + kLengthRule);
  EXPECT_EQ(body["messages"][1]["content"], "能涨价吗");
  // Compared as float, because 0.3 stored as a float and widened to double is no longer equal to
  // the double 0.3.
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.3f);
  EXPECT_EQ(body["max_tokens"], 4096);
  // The tokens of an answered question are charged to the provider that answered.
  EXPECT_EQ(used_tokens(pid), 40);
}

TEST_F(AskQuestion, PassagePathCarriesThePassage) {
  add_provider("text");
  const std::string question = "外卖平台的满减活动怎么设置比较好";
  // The passage carries the question's own embedding, so it scores as a match whatever its text
  // says. The empty skill id makes it visible because no skill is chosen here.
  add_passage(*app.state().lock(), "k1", "满减门槛定在客单价的八成左右", blob_of(hash_embedding(question)),
              std::string(), std::nullopt, std::nullopt);
  server.enqueue(FakeReply::completion("门槛定在客单价八成。"));
  OJson r = ask_ok({{"question", question}});
  EXPECT_EQ(r["source"], "未知来源");
  EXPECT_EQ(r["version"], "?");
  EXPECT_EQ(r["is_free"], false);
  OJson body = request(0);
  std::vector<KnowledgeHit> hits = {{"满减门槛定在客单价的八成左右", {}, {}, 1.0}};
  // The wording itself is pinned in GoldenTexts; this shows that the passage found is the one put
  // into the prompt. The score does not appear in the text.
  EXPECT_EQ(system_of(body), qa_passage_prompt(hits, question));
  EXPECT_NE(system_of(body).find("- 满减门槛定在客单价的八成左右"), std::string::npos);
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.3f);
}

TEST_F(AskQuestion, GeneralPathWithAttachmentAndCutAnswer) {
  add_provider("text");
  velmora::testing::TempDir dir;
  const auto path = dir.path() / "数据.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // question is asked.
  std::ofstream(path) << "销量,100\n";
  std::string long_answer;
  for (int i = 0; i < 2999; ++i) long_answer += "字";
  // The full stop is the 3000th character, so the cut keeps it and drops the four characters after
  // it.
  long_answer += "。再多一点";
  server.enqueue(FakeReply::completion(long_answer));
  OJson r = ask_ok({{"question", " 生意不好怎么办 "}, {"attachmentPath", path.string()}});
  EXPECT_EQ(r["source"], nullptr);
  EXPECT_EQ(r["version"], nullptr);
  EXPECT_EQ(r["is_free"], true);
  EXPECT_EQ(r["answer"].get<std::string>(), long_answer.substr(0, long_answer.size() - std::string("再多一点").size()));
  OJson body = request(0);
  EXPECT_EQ(system_of(body), qa_general_prompt());
  // The blanks around the question are sent on unchanged, followed by the attachment block.
  EXPECT_EQ(body["messages"][1]["content"],
            " 生意不好怎么办 \n\n【用户附带的数据文件内容（请基于它作答）】\n销量,100\n");
  // The general prompt runs at 0.6, while the skill and passage prompts, and questions with
  // images, use 0.3.
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.6f);
  EXPECT_EQ(body["max_tokens"], 4096);

  // A missing attachment fails the question before any chat call.
  Answer missing = ask({{"question", "问"}, {"attachmentPath", (dir.path() / "无.txt").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AskQuestion, ImagesNeedAMultimodalProvider) {
  add_provider("text");
  Answer a = ask({{"question", "看看这张图"}, {"attachmentImages", {"data:image/png;base64,iVBORw0KGgo="}}});
  ASSERT_FALSE(a.ok);
  OJson err = OJson::parse(a.json);
  // A text-only provider does not qualify for images, so the answer is the one given when no
  // provider is set up at all.
  EXPECT_EQ(err["message"], "还没接好能写回复的 AI，先去【设置】里填一下钥匙") << a.json;
  EXPECT_TRUE(server.requests().empty());

  std::string vision = add_provider("multimodal");
  server.enqueue(FakeReply::completion("图里是菜单。", "stop", 9));
  OJson r = ask_ok({{"question", "看看这张图"}, {"attachmentImages", {"data:image/png;base64,iVBORw0KGgo="}}});
  EXPECT_EQ(r["answer"], "图里是菜单。");
  EXPECT_EQ(r["is_free"], true);
  // Index 0 is right because the refused question above sent nothing.
  OJson body = request(0);
  EXPECT_EQ(system_of(body), qa_general_prompt());
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.3f);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_NE(body.dump().find("data:image/png;base64,iVBORw0KGgo="), std::string::npos);
  // The 9 tokens landing on this provider show that the image question went to it and not to the
  // text one.
  EXPECT_EQ(used_tokens(vision), 9);
}

TEST_F(AskQuestion, EmptyAndTooLongQuestions) {
  add_provider("text");
  for (const char* blank : {"", " \t\n\u3000"}) {
    Answer a = ask({{"question", blank}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(OJson::parse(a.json)["message"], "先打个问题呀");
  }
  // 3998 letters and two blanks make exactly 4000, the largest length accepted; the blanks are not
  // trimmed before counting.
  std::string q(3998, 'a');
  q = " " + q + " ";  // 4000 characters, blanks included
  ASSERT_TRUE(ask({{"question", q}}).ok);
  Answer a = ask({{"question", q + "x"}});
  ASSERT_FALSE(a.ok);
  OJson err = OJson::parse(a.json);
  EXPECT_EQ(err["message"], "你的问题有点长（约 4001 字），请精简到 4000 字以内，或拆成几个小问题分别问，效果更好");
  // Only the question of 4000 characters reached the server; the blank ones and the long one were
  // refused before a call.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Each kind the knowledge import reads is read the same way as an attachment
// (the kind by the lower-cased ending), joins the user text after the block
// title and is cut at 20,000 characters.
TEST_F(AskQuestion, AttachmentOfEveryKnowledgeKindIsRead) {
  add_provider("text");
  const auto fixtures = std::filesystem::path(VELMORA_FIXTURES) / "knowledge";
  velmora::testing::TempDir dir;
  // Returns the full path as text. Binary mode keeps line feeds as given, and the stream closes
  // before the path is used.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  // The upper-case ending shows that the kind is found without regard to case, and that "htm" is
  // read as HTML.
  std::filesystem::copy_file(fixtures / "page.html", dir.path() / "公告.HTM");
  std::string long_text;
  for (int i = 0; i < 20001; ++i) long_text += "字";
  struct Case {
    std::string path;
    std::string fragment;  // what only a right reading of the kind gives
  } cases[] = {
      {(fixtures / "notes.txt").string(), "外卖满 30 元起送。\n第二行"},
      {write("菜单.csv", "菜名,价格\n红烧肉,38.5\n"), "\n菜名,价格\n红烧肉,38.5\n"},
      {write("说明.md", "# 标题\n\n- 满减"), "\n# 标题\n\n- 满减"},
      {(dir.path() / "公告.HTM").string(), "门店&nbsp;公告\nvar a = 1;a  b\n未闭合 "},
      {(fixtures / "book.xlsx").string(), "红烧肉\t38.5\t2\ttrue\n"},
      {(fixtures / "book.xls").string(), "\n菜名\t价格\t数量\n红烧肉\t38.5\t2\n"},
      {(fixtures / "doc.docx").string(), "\nA B\nC&lt;<\n单元格一\n单元格二\n"},
      {write("长.txt", long_text), "字\n…（内容过长已截断，仅保留前 2 万字）"},
  };
  // Index of the next request. It stays in step because each question in the loop sends exactly
  // one.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // The expected text comes from the same reader the import uses, so the comparison below proves
    // equal treatment but not a right reading; the fragment check covers that.
    auto text = extract_file_text(c.path);
    ASSERT_TRUE(text) << c.path;
    ASSERT_TRUE(ask_ok({{"question", "帮我看看"}, {"attachmentPath", c.path}}).is_object()) << c.path;
    const std::string content = request(sent++)["messages"][1]["content"].get<std::string>();
    // cut_attachment changes only the last case, whose 20,001 characters are one over the limit.
    EXPECT_EQ(content, "帮我看看\n\n【用户附带的数据文件内容（请基于它作答）】\n" + cut_attachment(*text)) << c.path;
    EXPECT_NE(content.find(c.fragment), std::string::npos) << c.path;
  }
}
