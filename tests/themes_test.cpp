// Theme tagging (analyze_themes) and the dashboard summary
// (dashboard_ai_summary): the fixed prompts, the reading of the model's theme
// answer, and both commands through the handler of an in-process app, the
// bridge of the velmora binary and a fake chat server on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/json_lines.h"
#include "support/review_rows.h"
#include "support/test_env.h"
#include "util/time.h"
#include "workbench/theme_and_summary_prompts.h"
#include "workbench/theme_answer.h"
#include "workbench/themes.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

// The fixture's clock is fixed at this second, so review ages, window edges and stored created_at
// values can be written as exact numbers.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

}  // namespace

// ---------------------------------------------------------------------------
// Prompts

TEST(ThemePrompts, ThemeSystemPromptIsTheTenLines) {
  const std::vector<std::string> lines = {
      "你是商家评价主题分类助手。",
      R"(输入：商家评价 JSON 数组，每项 {"review_id": 数字, "text": 文本}。)",
      "要求：把每条评价归到 0..=3 个高频经营主题词（用用户原话/口语，2-6 字）。",
      "规则：",
      R"(- 必须返回 JSON 数组，每项 {"review_id": 数字, "themes": [{"theme": "词", "sentiment": -1|0|1}]}；)",
      "- 无明确主题返回空 themes 数组；",
      "- 不要解释、不要 markdown、不要换行；",
      "- sentiment: 负向问题=-1，中性陈述=0，正向喜爱=+1。",
      "",
      "只输出 JSON。",
  };
  // The separator goes before every line but the first, so the prompt has no trailing line feed,
  // and the empty ninth entry becomes two line feeds in a row.
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  EXPECT_EQ(prompt_texts::kThemeSystemPrompt, joined);
  // The size is in UTF-8 bytes, where a Chinese character takes three, so it is far above the
  // number of characters shown.
  EXPECT_EQ(prompt_texts::kThemeSystemPrompt.size(), 529u);
}

TEST(ThemePrompts, SummarySystemPromptIsOneLine) {
  EXPECT_EQ(prompt_texts::kDashboardSummarySystemPrompt,
            "你是外卖商家的经营助手。根据下面这段经营数据，用一句不超过30字的大白话总结，只输出结论本身，不要序号、"
            "不要解释。禁止出现任何技术词（如：模型、向量、API、数据表）。");
  // Bytes again, not characters; the comparison above already fixes the text, and this fixes its
  // encoded length.
  EXPECT_EQ(prompt_texts::kDashboardSummarySystemPrompt.size(), 242u);
}

// ---------------------------------------------------------------------------
// Model input and answer reading

TEST(ThemeAnswer, ModelInputIsCompactWithTextUnescaped) {
  // No reviews still give a valid JSON array rather than an empty string.
  EXPECT_EQ(theme_model_input({}), "[]");
  EXPECT_EQ(theme_model_input({{"a1", "米饭\"硬\"\n"}, {"b2", "好"}}),
            R"([{"review_id":"a1","text":"米饭\"硬\"\n"},{"review_id":"b2","text":"好"}])");
}

TEST(ThemeAnswer, ReadsTheArrayBetweenFirstOpenAndLastCloseBracket) {
  // The prose and the code fence around the array are skipped. Inside it, members may come in
  // either order, and unknown ones such as "note" and "extra" are ignored, even though "extra"
  // repeats a key of its own.
  auto items = read_theme_answer(
      "好的，结果如下：\n```json\n"
      R"([{"themes":[{"sentiment":-1,"theme":"米饭硬","note":[1]}],"review_id":"r1","extra":{"a":1,"a":2}},)"
      R"( {"review_id":"r2","themes":[]}, {"review_id":"r3","themes":[{"theme":"包装 ","sentiment":-2147483648}]}])"
      "\n```\n以上。");
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].review_id, "r1");
  ASSERT_EQ((*items)[0].themes.size(), 1u);
  EXPECT_EQ((*items)[0].themes[0].theme, "米饭硬");
  EXPECT_EQ((*items)[0].themes[0].sentiment, -1);
  EXPECT_TRUE((*items)[1].themes.empty());
  // Theme text is kept exactly as answered, trailing space included; the storing test below relies
  // on this to treat it as a separate theme.
  EXPECT_EQ((*items)[2].themes[0].theme, "包装 ");
  // The reader accepts the full 32-bit range and does not hold the model to -1, 0 and 1.
  EXPECT_EQ((*items)[2].themes[0].sentiment, std::numeric_limits<std::int32_t>::min());
}

TEST(ThemeAnswer, MissingBracketsGiveTheirMessagesWithAPreview) {
  // Without an opening bracket the message carries a preview of the answer; for an empty answer
  // the preview is simply empty.
  EXPECT_EQ(read_theme_answer("没有主题").error(), "LLM 输出无 JSON 数组起点（[:没有主题）");
  EXPECT_EQ(read_theme_answer("").error(), "LLM 输出无 JSON 数组起点（[:）");
  // A closing bracket that stands before the first opening one does not count as an end, so this
  // answer fails in the same way as one with no closing bracket at all.
  EXPECT_EQ(read_theme_answer("] 然后 [").error(), "LLM 输出无 JSON 数组终点（]:] 然后 [）");
  EXPECT_EQ(read_theme_answer("[{").error(), "LLM 输出无 JSON 数组终点（]:[{）");

  // 99 ASCII bytes and then three-byte characters: the 100-byte preview stops
  // before the character that byte 100 falls inside.
  const std::string head(99, 'x');
  // The first Chinese character fills bytes 99 to 101, so a cut at 100 would split it; the preview
  // falls back to the 99 ASCII bytes.
  EXPECT_EQ(read_theme_answer(head + "米饭").error(), "LLM 输出无 JSON 数组起点（[:" + head + "）");
  // Both brackets are present here, so the failure comes from the JSON parser, whose message uses
  // a 200-byte preview. The bracket and 198 letters make 199 bytes, and the next character would
  // end at 202, so it is dropped.
  const std::string long_text = "[" + std::string(198, 'y') + "米饭]";
  const std::string refused = read_theme_answer(long_text).error();
  EXPECT_TRUE(refused.ends_with(" (raw[:200]: [" + std::string(198, 'y') + ")")) << refused;
  // A limit of 4 leaves one byte of the second character and backs up to 3, a limit of 6 fits both
  // exactly, and a limit of 2 cannot hold even the first.
  EXPECT_EQ(byte_preview("米饭", 4), "米");
  EXPECT_EQ(byte_preview("米饭", 6), "米饭");
  EXPECT_EQ(byte_preview("米饭", 2), "");
}

TEST(ThemeAnswer, AnyFaultRefusesTheWholeArray) {
  // A valid element placed ahead of the faulty one in many cases, to show that the good part of an
  // answer is not rescued.
  const std::string ok_item = R"({"review_id":"r1","themes":[{"theme":"辣","sentiment":1}]})";
  struct Case {
    std::string answer;
    std::string reason;  // part of the message
  };
  // Sentiment must be written as an integer: 1.0 and 1e0 are refused although their value is
  // whole, and the two large numbers lie one step outside the 32-bit range. In the "另外" case the
  // slice runs from the first opening bracket to the last closing one, so it swallows the prose
  // between two arrays and no longer parses.
  const std::vector<Case> cases = {
      {"[" + ok_item + R"(,{"review_id":"r2"}])", "missing field `themes`"},
      {"[" + ok_item + R"(,{"themes":[]}])", "missing field `review_id`"},
      {R"([{"review_id":"r","themes":[{"theme":"辣"}]}])", "missing field `sentiment`"},
      {R"([{"review_id":"r","themes":[{"sentiment":0}]}])", "missing field `theme`"},
      {R"([{"review_id":7,"themes":[]}])", "expected a string"},
      {R"([{"review_id":"r","themes":{}}])", "expected a sequence"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":1.0}]}])", "expected i32"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":0.5}]}])", "expected i32"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":1e0}]}])", "expected i32"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":2147483648}]}])", "expected i32"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":-2147483649}]}])", "expected i32"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":"1"}]}])", "expected i32"},
      {R"([{"review_id":"r","themes":[{"theme":null,"sentiment":1}]}])", "expected a string"},
      {R"([{"review_id":"r","themes":[{"theme":"辣","sentiment":1,"theme":"咸"}]}])", "duplicate field `theme`"},
      {R"([{"review_id":"r","review_id":"s","themes":[]}])", "duplicate field `review_id`"},
      {"[" + ok_item + R"(,"r2"])", "expected struct LlmOut"},
      {"[" + ok_item + ",3]", "expected struct LlmOut"},
      {"[" + ok_item + ",true]", "expected struct LlmOut"},
      {"[" + ok_item + ",null]", "expected struct LlmOut"},
      {R"([{"review_id":"r","themes":["辣"]}])", "expected struct ThemeEntry"},
      {"[" + ok_item + ",]", "parse error"},
      {"[" + ok_item + "] 另外 [1]", "parse error"},
      {"[\xff]", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = read_theme_answer(c.answer);
    ASSERT_FALSE(r.has_value()) << c.answer;
    EXPECT_TRUE(r.error().starts_with("LLM JSON 解析失败：")) << r.error();
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.answer << " -> " << r.error();
    // Every answer in the table is shorter than 200 bytes, so the preview is the whole answer, the
    // invalid byte of the last case included.
    EXPECT_TRUE(r.error().ends_with(" (raw[:200]: " + c.answer.substr(0, 200) + ")")) << r.error();
  }
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// Fixture for both commands: an app whose clock stands at kNow, with one enabled provider pointing
// at the fake chat server. Tests insert reviews, queue replies, run a command, then look at the
// answer, the events, the recorded requests and the tables.
class ThemeCommands : public ChatAppTest {
 protected:
  ThemeCommands() : ChatAppTest(kNow) {}
  // The base is set up first because add_provider works on its app and takes the address from its
  // server.
  void SetUp() override {
    ChatAppTest::SetUp();
    provider_id = add_provider(server.base_url());
  }

  std::string add_provider(const std::string& base_url, std::int64_t enabled = 1) {
    return save_test_provider(app, {.base_url = base_url, .enabled = enabled});
  }
  // Written straight to the table, so it takes effect for every provider without going through a
  // command.
  void disable_provider() { exec_sql(app.state(), "UPDATE model_providers SET enabled = 0"); }

  // Age counts back from kNow in seconds, so a larger age means an older review, and selection
  // order follows directly from the ages.
  void review(const std::string& id, std::int64_t age_seconds, const std::string& text = "米饭太硬了") {
    insert_review(app.state(), {.id = id, .raw_text = text, .created_at = kNow - age_seconds});
  }

  // The arguments travel as JSON text through the handler, so the argument reading is tested too;
  // a successful answer's json holds the result as JSON text, such as "4".
  Answer analyze(std::int64_t range_days, std::int64_t max_reviews) {
    return app.call("analyze_themes", OJson{{"rangeDays", range_days}, {"maxReviews", max_reviews}}.dump());
  }
  Answer summary(std::int64_t range_days, const std::string& summary_json) {
    return app.call("dashboard_ai_summary", OJson{{"rangeDays", range_days}, {"summaryJson", summary_json}}.dump());
  }

  // The recorded "theme-progress" events as (stage, current, total).
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> stages() {
    // Events pile up over the whole test, so after several runs this returns the stages of all of
    // them in order. Events with other names are skipped.
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    for (const auto& e : app.events()) {
      auto j = OJson::parse(e);
      if (j["event"] != "theme-progress") continue;
      std::vector<std::string> keys;
      for (auto it = j["payload"].begin(); it != j["payload"].end(); ++it) keys.push_back(it.key());
      // The comparison also fixes the order of the members, which works because ordered_json keeps
      // them as they stand in the text instead of sorting them.
      EXPECT_EQ(keys, (std::vector<std::string>{"stage", "current", "total"}));
      out.emplace_back(j["payload"]["stage"], j["payload"]["current"], j["payload"]["total"]);
    }
    return out;
  }

  // The connection is held only for this one expression and is free again before the next command
  // runs.
  std::int64_t count(const std::string& sql) { return query_int(*app.state().lock(), sql); }
  std::int64_t theme_rows() { return count("SELECT COUNT(*) FROM review_themes"); }
  std::int64_t used_tokens() {
    return count("SELECT token_used_month FROM model_providers WHERE id = '" + provider_id + "'");
  }
  // at() throws when fewer requests were sent, so a missing request fails the test instead of
  // reading past the end.
  OJson request_body(std::size_t i) { return OJson::parse(server.requests().at(i).body); }
  // The review ids the i-th request sent to the model, in order.
  std::vector<std::string> sent_ids(std::size_t i) {
    std::vector<std::string> ids;
    // The user message is a JSON array stored as a string inside the JSON request body, hence the
    // second parse.
    for (const auto& r : OJson::parse(request_body(i)["messages"][1]["content"].get<std::string>()))
      ids.push_back(r["review_id"]);
    return ids;
  }

  std::string provider_id;
};

using Stages = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

}  // namespace

TEST_F(ThemeCommands, StoresAnsweredThemesAndRecordsUsageAfterwards) {
  // The window edge is kNow minus three days and is inclusive: this review misses it by one
  // second, while "mid" at two days is well inside.
  review("old", 3 * kDay + 1);  // outside a 3-day window
  review("new", 10, "米饭太硬了，\"包装\"漏了");
  review("mid", 2 * kDay);
  review("blank", 20, "   ");         // spaces only: never selected
  review("tabs", 30, "\t\n");         // tabs and line feeds are not spaces to TRIM
  review("tagged", 40);
  exec_sql(app.state(),
           "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('tagged','辣','1',1)");

  // The answer mixes the cases to be told apart: a theme repeated for one review, a review without
  // themes, an id that was never sent, and two themes that differ only by a trailing space. The
  // 321 is the token count of the reply.
  server.enqueue(FakeReply::completion(
      "结果：```json\n"
      R"([{"review_id":"new","themes":[{"theme":"米饭硬","sentiment":-1},{"theme":"包装","sentiment":-1},)"
      R"({"theme":"米饭硬","sentiment":0}]},{"review_id":"mid","themes":[]},)"
      R"({"review_id":"ghost","themes":[{"theme":"米饭硬","sentiment":1},{"theme":"米饭硬 ","sentiment":1}]}])"
      "\n```",
      "stop", 321));
  Answer a = analyze(3, 10);
  ASSERT_TRUE(a.ok) << a.json;
  // Two rows for "new", whose repeated theme is dropped, and two for "ghost", which is stored
  // although it was not in the request.
  EXPECT_EQ(a.json, "4");

  // In "fetch", "llm" and "store" both numbers count reviews, but "done" reports stored themes as
  // current against reviews as total, so 4 of 3 is correct.
  EXPECT_EQ(stages(), (Stages{{"fetch", 3, 3}, {"llm", 0, 3}, {"store", 0, 3}, {"done", 4, 3}}));

  ASSERT_EQ(server.requests().size(), 1u);
  OJson body = request_body(0);
  EXPECT_EQ(body["messages"][0]["content"], prompt_texts::kThemeSystemPrompt);
  // Newest first by age: 10 seconds, 30 seconds, two days. The 20-second "blank" and the already
  // tagged review are absent.
  EXPECT_EQ(body["messages"][1]["content"],
            R"([{"review_id":"new","text":"米饭太硬了，\"包装\"漏了"},{"review_id":"tabs","text":"\t\n"},)"
            R"({"review_id":"mid","text":"米饭太硬了"}])");
  // The setting is a float widened to double, which is not equal to the double 0.3, so the
  // expected value is widened in the same way.
  EXPECT_EQ(body["temperature"], static_cast<double>(0.3f));
  EXPECT_EQ(body["max_tokens"], 4096);

  // For the repeated theme the first sentiment wins, so -1 stays and the later 0 is lost. Every
  // row carries the clock of the run, not the age of its review.
  EXPECT_EQ(query_text(app.state(),
                       "SELECT group_concat(review_id || '|' || theme || '|' || sentiment || '|' || created_at, ';') "
                       "FROM (SELECT * FROM review_themes WHERE review_id != 'tagged' ORDER BY id)"),
            "new|米饭硬|-1|1700000000;new|包装|-1|1700000000;ghost|米饭硬|1|1700000000;ghost|米饭硬 |1|1700000000");
  // The sentiment is a number in the model's answer but is stored as text, so SQL that compares it
  // has to expect a string.
  EXPECT_EQ(query_text(app.state(), "SELECT typeof(sentiment) FROM review_themes WHERE review_id = 'new' LIMIT 1"),
            "text");
  EXPECT_EQ(used_tokens(), 321);

  // Tagged reviews are not sent again; "mid" got no theme and is.
  server.enqueue(FakeReply::completion("[]", "stop", 0));
  a = analyze(3, 10);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "0");
  EXPECT_EQ(sent_ids(1), (std::vector<std::string>{"tabs", "mid"}));
  EXPECT_EQ(used_tokens(), 321);  // a zero count is not recorded
}

TEST_F(ThemeCommands, NothingToTagSendsNoRequest) {
  review("r1", 2 * kDay);
  struct Case {
    std::int64_t range_days;
    std::int64_t max_reviews;
  };
  // The first case has a window too short for the two-day-old review; the others have a limit of
  // zero or below, which selects nothing. The smallest 64-bit value is there because SQLite would
  // read a negative LIMIT as no limit.
  for (const Case& c : {Case{1, 10}, Case{30, 0}, Case{30, -1}, Case{30, std::numeric_limits<std::int64_t>::min()}}) {
    Answer a = analyze(c.range_days, c.max_reviews);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "0");
  }
  // An empty selection goes straight from "fetch" to "done", with no "llm" or "store" between
  // them, once for each of the four cases.
  EXPECT_EQ(stages(), (Stages{{"fetch", 0, 0},
                              {"done", 0, 0},
                              {"fetch", 0, 0},
                              {"done", 0, 0},
                              {"fetch", 0, 0},
                              {"done", 0, 0},
                              {"fetch", 0, 0},
                              {"done", 0, 0}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ThemeCommands, WindowAndLimitSelectTheNewestReviews) {
  // An empty array stores no themes, so every case below starts with the same untagged reviews.
  server.set_default(FakeReply::completion("[]", "stop", 0));
  review("edge", kDay);            // exactly one day old: inside a 1-day window
  review("older", kDay + 1);
  // One second apart just past two days, so w0 is the newest of the six and a limit cuts the list
  // at a known place.
  for (int i = 0; i < 6; ++i) review("w" + std::to_string(i), 2 * kDay + i);

  struct Case {
    std::int64_t range_days;
    std::int64_t max_reviews;
    std::vector<std::string> sent;
  };
  // Day counts below 1 act as 1, down to the smallest 64-bit value. The largest one must not
  // overflow when turned into seconds: it reaches back over everything, and the limit of 3 then
  // leaves the newest three.
  const std::vector<Case> cases = {
      {1, 10, {"edge"}},
      {0, 10, {"edge"}},
      {-5, 10, {"edge"}},
      {std::numeric_limits<std::int64_t>::min(), 10, {"edge"}},
      {3, 5, {"edge", "older", "w0", "w1", "w2"}},
      {std::numeric_limits<std::int64_t>::max(), 3, {"edge", "older", "w0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Answer a = analyze(cases[i].range_days, cases[i].max_reviews);
    ASSERT_TRUE(a.ok) << a.json;
    // The case index doubles as the request index, which holds only while each case sends exactly
    // one request.
    EXPECT_EQ(sent_ids(i), cases[i].sent) << "case " << i;
  }
}

TEST_F(ThemeCommands, AtMostOneHundredReviewsGoInOneRequest) {
  server.set_default(FakeReply::completion("[]", "stop", 0));
  {
    // One transaction covers the 105 inserts, and the block gives the connection back before
    // analyze() needs it.
    auto db = app.state().lock();
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int i = 0; i < 105; ++i) {
      auto st = db->prepare("INSERT INTO reviews (id, raw_text, status, created_at) VALUES (?1, '好吃', '待处理', ?2)");
      ASSERT_TRUE(st);
      // Each row is one second older than the one before, so r0 is the newest and the order is
      // fully determined.
      st->bind(1, "r" + std::to_string(i)).bind(2, kNow - i);
      ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(db->exec("COMMIT"));
  }
  // The caller asks for 250 and 105 are available, yet 100 are sent; the remaining five are left
  // for a later run, not put in a second request.
  ASSERT_TRUE(analyze(7, 250).ok);
  ASSERT_EQ(server.requests().size(), 1u);
  auto ids = sent_ids(0);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "r0");
  EXPECT_EQ(ids.back(), "r99");
  // The progress total is the number of reviews taken into the run, not the number that matched.
  EXPECT_EQ(stages().front(), (std::tuple<std::string, std::int64_t, std::int64_t>{"fetch", 100, 100}));
}

TEST_F(ThemeCommands, UnreadableAnswerWarnsStoresNothingAndRecordsNoUsage) {
  review("r1", 10);
  review("r2", 20);
  struct Case {
    std::string answer;
    std::string warning;
  };
  // In the last case the first element is valid, but its theme is lost with the rest because the
  // second element has no "themes".
  const std::vector<Case> cases = {
      {"抱歉，没有主题。", "[analyze_themes] parse warning: LLM 输出无 JSON 数组起点（[:抱歉，没有主题。）\n"},
      {"] 反了 [", "[analyze_themes] parse warning: LLM 输出无 JSON 数组终点（]:] 反了 [）\n"},
      {R"([{"review_id":"r1","themes":[{"theme":"米饭硬","sentiment":-1}]},{"review_id":"r2"}])",
       "[analyze_themes] parse warning: LLM JSON 解析失败：missing field `themes` at element 1 (raw[:200]: "
       R"([{"review_id":"r1","themes":[{"theme":"米饭硬","sentiment":-1}]},{"review_id":"r2"}]))"
       "\n"},
  };
  for (const auto& c : cases) {
    // The reply reports 99 tokens, so the zero usage checked after the loop shows that an
    // unreadable answer skips the recording.
    server.enqueue(FakeReply::completion(c.answer, "stop", 99));
    ::testing::internal::CaptureStderr();
    Answer a = analyze(7, 10);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a.ok) << a.json;
    // To the caller a bad answer looks like a run that found no themes; only standard error tells
    // the two apart.
    EXPECT_EQ(a.json, "0");
    EXPECT_EQ(err, c.warning);
  }
  EXPECT_EQ(theme_rows(), 0);
  EXPECT_EQ(used_tokens(), 0);
  // The run still passes through "store" and "done" after the warning. Nothing is tagged, so each
  // of the three runs sees the same two reviews.
  const Stages one_run = {{"fetch", 2, 2}, {"llm", 0, 2}, {"store", 0, 2}, {"done", 0, 2}};
  Stages all;
  for (int i = 0; i < 3; ++i) all.insert(all.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(stages(), all);
}

TEST_F(ThemeCommands, FailingInsertRollsBackTheRunAndSendsNoDone) {
  review("r1", 10);
  review("r2", 20);
  // The trigger refuses only the theme "boom", so the row for r1 is accepted first and has to be
  // undone. A TEMP trigger exists only on the connection that created it, so the command must
  // insert through that same one.
  exec_sql(app.state(), "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON review_themes WHEN NEW.theme = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
  server.enqueue(FakeReply::completion(R"([{"review_id":"r1","themes":[{"theme":"米饭硬","sentiment":-1}]},)"
                                       R"({"review_id":"r2","themes":[{"theme":"boom","sentiment":0}]}])",
                                       "stop", 50));
  Answer a = analyze(7, 10);
  EXPECT_FALSE(a.ok);
  // The text given to RAISE comes back as the database error behind the command's own prefix.
  EXPECT_EQ(a.json, R"({"message":"insert 失败：boom refused","retryable":false})");
  EXPECT_EQ(theme_rows(), 0);
  // Usage is recorded after the rows are stored, so a failed store leaves the 50 tokens uncounted.
  EXPECT_EQ(used_tokens(), 0);
  EXPECT_EQ(stages(), (Stages{{"fetch", 2, 2}, {"llm", 0, 2}, {"store", 0, 2}}));
}

TEST_F(ThemeCommands, RouterErrorsEndTheRunAfterTheLlmStage) {
  review("r1", 10);
  server.enqueue(FakeReply::error(401, "bad key"));
  Answer a = analyze(7, 10);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"钥匙不对（HTTP 401），请检查 API Key 是否复制完整","retryable":false})");

  // r1 is still untagged after the failed run, so the second run selects it again and gets as far
  // as the model call.
  disable_provider();
  a = analyze(7, 10);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"还没接好能写回复的 AI，先去【设置】里填一下钥匙","retryable":false})");
  // Still the one request from the first run: with no enabled provider the call fails before
  // anything is sent.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(stages(), (Stages{{"fetch", 1, 1}, {"llm", 0, 1}, {"fetch", 1, 1}, {"llm", 0, 1}}));
  EXPECT_EQ(theme_rows(), 0);
}

TEST_F(ThemeCommands, FailedSelectionSendsNoEvent) {
  // The selection reads this table to leave out tagged reviews, so dropping it makes the query
  // itself fail, and "fetch" is sent only once the query has succeeded.
  exec_sql(app.state(), "DROP TABLE review_themes");
  Answer a = analyze(7, 10);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"fetch 失败：no such table: review_themes","retryable":false})");
  EXPECT_TRUE(stages().empty());
}

TEST_F(ThemeCommands, ArgumentsAreCheckedBeforeTheBody) {
  Answer a = app.call("analyze_themes", R"({"rangeDays":7})");
  EXPECT_FALSE(a.ok);
  // The message has to name the missing argument, and the absence of events shows that the command
  // body never started.
  EXPECT_NE(a.json.find("maxReviews"), std::string::npos) << a.json;
  EXPECT_TRUE(stages().empty());
}

TEST_F(ThemeCommands, SummaryAnswersTheTrimmedSentenceAndRecordsNoUsage) {
  const std::string sentence = "这周好评多了，差评主要是出餐慢，记得催后厨。";  // 22 characters
  server.enqueue(FakeReply::completion("  " + sentence + "\n", "stop", 77));
  Answer a = summary(7, "{}");
  ASSERT_TRUE(a.ok) << a.json;
  // The answer is a JSON string, so it is parsed before the comparison; the spaces and the line
  // feed around the sentence are gone.
  EXPECT_EQ(nlohmann::json::parse(a.json).get<std::string>(), sentence);

  OJson body = request_body(0);
  EXPECT_EQ(body["messages"][0]["content"], prompt_texts::kDashboardSummarySystemPrompt);
  EXPECT_EQ(body["messages"][1]["content"], "经营数据（近7天）：{}");
  EXPECT_EQ(body["temperature"], static_cast<double>(0.6f));
  EXPECT_EQ(body["max_tokens"], 4096);
  // The reply reported 77 tokens, but unlike theme tagging the summary does not add them to the
  // provider's monthly count.
  EXPECT_EQ(used_tokens(), 0);

  // A negative day count is written as given; the text is passed on unparsed.
  const std::string long_answer =
      "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多出来的十五个字在这里截掉吧";
  server.enqueue(FakeReply::completion(long_answer));
  a = summary(-3, R"({"total":12, 不是 JSON)");
  ASSERT_TRUE(a.ok) << a.json;
  // The cut is made after 30 characters, which are 90 bytes here, so it cannot split one.
  EXPECT_EQ(nlohmann::json::parse(a.json).get<std::string>(),
            "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(request_body(1)["messages"][1]["content"], R"(经营数据（近-3天）：{"total":12, 不是 JSON)");
  EXPECT_EQ(used_tokens(), 0);
}

TEST_F(ThemeCommands, SummaryWithoutEnabledProviderIsEmptyAndRouterErrorsPassThrough) {
  server.enqueue(FakeReply::error(401, "bad key"));
  Answer a = summary(7, "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"钥匙不对（HTTP 401），请检查 API Key 是否复制完整","retryable":false})");

  // Disabled only after the first call, so that call reaches the server and gets its 401 while the
  // second finds no provider.
  disable_provider();
  a = summary(7, "{}");
  ASSERT_TRUE(a.ok) << a.json;
  // With no provider the summary succeeds with an empty string, where analyze_themes returns an
  // error.
  EXPECT_EQ(a.json, R"("")");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The events reach the page as event lines of the bridge, before the task's
// answer; the warning goes to standard error.
TEST_F(ThemeCommands, BridgeCarriesTheStagesAsEventLines) {
  // The binary is started on the app's data home and finds this review there. Its window of 36500
  // days, about a hundred years, keeps the review inside even if the binary goes by the real time
  // instead of kNow.
  review("r1", 10);
  server.set_default(FakeReply::completion("没有数组"));
  auto r = run_velmora({},
                       R"({"id":"t","cmd":"analyze_themes","args":{"rangeDays":36500,"maxReviews":5}})"
                       "\n",
                       app.data_home());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<nlohmann::json> lines = json_lines(r.out);
  // Four event lines and then the answer, one JSON document per line.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const std::vector<std::string> want = {"fetch", "llm", "store", "done"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i]["event"], "theme-progress");
    EXPECT_EQ(lines[i]["payload"]["stage"], want[i]);
    EXPECT_EQ(lines[i]["payload"]["total"], 1);
  }
  EXPECT_EQ(lines[4].dump(), R"({"id":"t","ok":0})");
  // Searched for rather than compared whole, so other output on standard error does not fail the
  // test.
  EXPECT_NE(r.err.find("[analyze_themes] parse warning: LLM 输出无 JSON 数组起点（[:没有数组）\n"), std::string::npos)
      << r.err;
}
