// Reply generation commands (generate_single, generate_batch_text) and the
// reply library, through the command handler of an in-process app and a fake
// chat server on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "replies/reply_records.h"
#include "replies/text_generation.h"
#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/service_review.h"
#include "support/test_env.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::ChatAppTest;
using velmora::testing::FakeReply;
using velmora::testing::kAcceptedAnswer;
using velmora::testing::kServiceReview;
using velmora::testing::save_test_provider;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

// ChatAppTest gets this as the app's time. The SQL checks below spell the same number out as
// 1700000000, so a change here must be made there too.
constexpr std::int64_t kNow = 1700000000;

// What kAcceptedAnswer becomes after the reply checks: one kept sentence per line, without closing
// delimiters. The sentence 这事已上报店长核查 is absent because it is isolated as internal talk and stored
// as a to-do instead.
constexpr const char* kAcceptedReply =
    "您说店员态度很凶，还不耐烦、爱答不理，催了也没人管，这份服务确实没做好，真对不住\n"
    "今天已经和店员一起把接待的规矩重新过了一遍\n下次下单免配送费，咱给您补上这份心意";
// A long answer rejected for its stock phrase "首先".
constexpr const char* kRejectedAnswer =
    "首先真对不住您，店员态度很凶是我们没管好。这事已上报店长核查。今天已经把接待的规矩从头到尾重新过了一遍，"
    "每位店员都签了字。以后您来店里或者点外卖，有任何不满意都可以直接找我，我的电话就贴在收银台旁边。"
    "这次的事情确实让您受委屈了，我们心里也很过意不去，希望您能再给我们一次机会看看改进。"
    "下次下单免配送费，咱给您补上这份心意。";
// kRejectedAnswer cut to whole sentences within 150 characters.
constexpr const char* kRejectedCut =
    "首先真对不住您，店员态度很凶是我们没管好。这事已上报店长核查。今天已经把接待的规矩从头到尾重新过了一遍，"
    "每位店员都签了字。以后您来店里或者点外卖，有任何不满意都可以直接找我，我的电话就贴在收银台旁边。"
    "这次的事情确实让您受委屈了，我们心里也很过意不去，希望您能再给我们一次机会看看改进";

// Runs the commands against an app whose provider points at the fake chat server. A test queues
// the model's answers first, then calls a command, then compares its answer with the requests the
// server received, the progress events and the database rows.
class ReviewCommands : public ChatAppTest {
 protected:
  ReviewCommands() : ChatAppTest(kNow) {}
  void SetUp() override {
    // The base set-up comes first because the next line uses the inherited app and server.
    ChatAppTest::SetUp();
    provider_id = add_provider(server.base_url());
  }

  // Returns the new provider's id. Passing 0 for enabled saves a provider that the router must not
  // pick.
  std::string add_provider(const std::string& base_url, std::int64_t enabled = 1) {
    return save_test_provider(app, {.base_url = base_url, .enabled = enabled});
  }

  // Wraps the fields under the "input" key the command expects and hands back the answer unjudged,
  // so failing calls can be tested too.
  Answer generate(const OJson& input) { return app.call("generate_single", OJson{{"input", input}}.dump()); }
  OJson generate_ok(const OJson& input) {
    Answer a = generate(input);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the error answer is still parsed and returned.
    EXPECT_TRUE(a.ok) << a.json;
    return OJson::parse(a.json);
  }

  std::int64_t count(const std::string& sql) { return velmora::testing::query_int(app.state(), sql); }
  std::int64_t stored_reviews() { return count("SELECT COUNT(*) FROM reviews"); }
  // Rows in every table a generated review writes (usage aside).
  std::int64_t stored_rows() {
    // Counts cannot be negative, so a sum of 0 proves that all four tables are empty.
    return count("SELECT (SELECT COUNT(*) FROM reviews) + (SELECT COUNT(*) FROM review_dimensions) + "
                 "(SELECT COUNT(*) FROM internal_todo) + (SELECT COUNT(*) FROM generate_stats)");
  }
  std::int64_t used_tokens() {
    // Reads the provider saved in SetUp only; usage of a provider that a test adds later would not
    // show here.
    return count("SELECT token_used_month FROM model_providers WHERE id = '" + provider_id + "'");
  }

  // The payloads of the recorded "generate_progress" events.
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events()) {
      auto j = nlohmann::json::parse(e);
      // Other events are skipped, and the payloads keep the order in which they were recorded.
      if (j["event"] == "generate_progress") out.push_back(j["payload"]);
    }
    return out;
  }
  // Reduces each payload to its attempt and status, so that a test can compare the whole sequence
  // at once. The total and the elapsed time are checked here on the way, the latter only by type
  // because its value varies between runs.
  std::vector<std::pair<int, std::string>> progress_steps() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : progress()) {
      EXPECT_EQ(p["total"], 2);
      // The JSON parser marks an integer as unsigned only when it has no minus sign, so a negative
      // or fractional time fails here.
      EXPECT_TRUE(p["elapsed_ms"].is_number_unsigned());
      out.emplace_back(p["attempt"].get<int>(), p["status"].get<std::string>());
    }
    return out;
  }
  // Index 0 is the first request since the test began. at() throws if fewer than i + 1 requests
  // arrived, which fails the test instead of reading past the end.
  nlohmann::json request_body(std::size_t i) { return nlohmann::json::parse(server.requests().at(i).body); }

  // Set once in SetUp. Answers and review rows carry this id as model_used.
  std::string provider_id;
};

using Steps = std::vector<std::pair<int, std::string>>;

}  // namespace

TEST_F(ReviewCommands, AcceptedFirstAnswerStoresReviewAndItsRows) {
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 37));
  // The text is padded with spaces, an ideographic space and a line feed to show that it is
  // trimmed before use. The platform is sent as 饿了么 but comes back, and is stored, as 淘宝闪购.
  OJson r = generate_ok(
      {{"raw_text", std::string("  ") + kServiceReview + "\u3000\n"}, {"stars", 1}, {"platform", "饿了么"}});

  // The answer: 14 keys in order.
  std::vector<std::string> keys;
  // Only ordered_json keeps the members in the order they were written; plain nlohmann::json would
  // sort them and hide a change of order.
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "reply_text", "main_type", "sub_type", "stars", "style", "platform",
                                            "model_used", "tokens_used", "is_pending", "customer_name", "raw_text",
                                            "source_image", "quality_warning"}));
  const std::string id = r["id"];
  EXPECT_EQ(id.size(), 36u);
  // In a UUID's 36 characters the version digit follows 8 + 1 + 4 + 1 = 14 others, so a 4 at index
  // 14 marks a random UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(r["reply_text"], kAcceptedReply);
  EXPECT_EQ(r["main_type"], "差");
  EXPECT_EQ(r["sub_type"], "C5服务");
  // This comparison also holds for an integer 1, since the library compares numbers across types.
  // The written form "4.0" is checked in StarsEmotionAndFirstGeneratedAt.
  EXPECT_EQ(r["stars"], 1.0);
  // No style was sent, so this is the default.
  EXPECT_EQ(r["style"], "诚恳");
  EXPECT_EQ(r["platform"], "淘宝闪购");
  EXPECT_EQ(r["model_used"], provider_id);
  EXPECT_EQ(r["tokens_used"], 37);
  EXPECT_EQ(r["is_pending"], 0);
  EXPECT_TRUE(r["customer_name"].is_null());
  EXPECT_EQ(r["raw_text"], kServiceReview);
  EXPECT_TRUE(r["source_image"].is_null());
  EXPECT_EQ(r["quality_warning"], false);

  // One request at the first temperature, token limit ceil(150 x 2.5).
  ASSERT_EQ(server.requests().size(), 1u);
  // The body is searched as text because the exact digits matter: 0.699999988079071 is 0.7 held as
  // a 32-bit float and then widened to double, and 0.8999999761581421 is 0.9 treated the same way.
  const std::string body = server.requests()[0].body;
  EXPECT_NE(body.find("\"temperature\":0.699999988079071,\"max_tokens\":375,\"top_p\":0.8999999761581421"),
            std::string::npos)
      << body;
  auto user = request_body(0)["messages"][1]["content"].get<std::string>();
  EXPECT_NE(user.find(kServiceReview), std::string::npos);
  EXPECT_EQ(progress_steps(), (Steps{{1, "generating"}}));

  // The review row, usage and dependent rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE id='" + id +
                  "' AND source_image IS NULL AND customer_name IS NULL AND stars=1.0 AND main_type='差' "
                  "AND sub_type='C5服务' AND emotion=0 AND type_conflict=0 AND raw_text='态度很凶' "
                  "AND platform='淘宝闪购' AND status='待处理' AND is_pending=0 AND first_generated_at=1700000000 "
                  "AND model_used='" +
                  provider_id +
                  "' AND tokens_used=37 AND created_at=1700000000 AND batch_id IS NULL AND source='app' "
                  "AND updated_at IS NULL"),
            1);
  {
    // The inner block gives the database handle back before the counts below ask for the database
    // again.
    auto db = app.state().lock();
    auto st = db->prepare("SELECT reply_text FROM reviews");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->text(0), kAcceptedReply);
  }
  EXPECT_EQ(used_tokens(), 37);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions WHERE review_id='" + id +
                  "' AND dim='服务' AND polarity='负' AND tag='C5服务'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo WHERE review_id='" + id +
                  "' AND action='内部话术隔离' AND detail='这事已上报店长核查' AND status='待处理' "
                  "AND created_at=1700000000 AND done_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo"), 1);
  // The duration is real elapsed time, so only its sign can be checked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM generate_stats WHERE review_id='" + id +
                  "' AND attempts=1 AND passed_first_try=1 AND total_ms>=0 AND created_at=1700000000"),
            1);
}

// The first answer is refused and the second accepted, which must leave the same kind of result as
// a first-try success, apart from the attempt count.
TEST_F(ReviewCommands, RejectedFirstAnswerRetriesHotter) {
  server.enqueue(FakeReply::completion(kRejectedAnswer, "stop", 30));
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 45));
  // Half stars such as 1.5 are valid. The empty style is sent on purpose: it must stay empty,
  // whereas a missing style becomes 诚恳.
  OJson r = generate_ok({{"raw_text", kServiceReview}, {"stars", 1.5}, {"style", ""}});

  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[0].body.find("\"temperature\":0.699999988079071,"), std::string::npos);
  // The second attempt raises only the temperature, to 0.85 as a widened 32-bit float; the token
  // limit and top_p stay as they were.
  EXPECT_NE(server.requests()[1].body.find("\"temperature\":0.8500000238418579,\"max_tokens\":375,"
                                           "\"top_p\":0.8999999761581421"),
            std::string::npos)
      << server.requests()[1].body;
  // Both attempts send the same prompts.
  EXPECT_EQ(request_body(0)["messages"], request_body(1)["messages"]);
  EXPECT_EQ(progress_steps(), (Steps{{1, "generating"}, {2, "generating"}}));

  EXPECT_EQ(r["reply_text"], kAcceptedReply);
  EXPECT_EQ(r["style"], "");
  EXPECT_EQ(r["stars"], 1.5);
  // 45 and not 30 + 45 = 75, since the refused call's tokens are left out.
  EXPECT_EQ(r["tokens_used"], 45);
  EXPECT_EQ(r["quality_warning"], false);
  // Only the tokens of the call whose answer was used are counted.
  EXPECT_EQ(used_tokens(), 45);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generate_stats WHERE attempts=2 AND passed_first_try=0"), 1);
  // Both answers contain the sentence 这事已上报店长核查, so a count of 2 would mean that the refused
  // answer had filed a to-do as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo"), 1);
}

// When both attempts are refused the user still gets a reply: the last answer, cut to length and
// marked with a warning. The first answer, 首先说声抱歉, must not appear.
TEST_F(ReviewCommands, TwoRejectionsFallBackToTheCutLastAnswer) {
  server.enqueue(FakeReply::completion("首先说声抱歉。", "stop", 30));
  server.enqueue(FakeReply::completion(kRejectedAnswer, "stop", 50));
  OJson r = generate_ok({{"raw_text", kServiceReview}, {"stars", 1}});

  EXPECT_EQ(server.requests().size(), 2u);
  // The fallback is reported as a further event of attempt 2, not as a third attempt.
  EXPECT_EQ(progress_steps(), (Steps{{1, "generating"}, {2, "generating"}, {2, "fallback"}}));
  // The cut shortens the text but does not filter it: the stock phrase 首先 and the internal
  // sentence are both still in it, which is why the quality warning is set.
  EXPECT_EQ(r["reply_text"], kRejectedCut);
  EXPECT_EQ(r["quality_warning"], true);
  EXPECT_EQ(r["tokens_used"], 50);
  EXPECT_EQ(used_tokens(), 50);
  // No to-do for the internal talk of a fallback text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generate_stats WHERE attempts=2 AND passed_first_try=0"), 1);
  // The dependent rows are written for a fallback reply too; only the to-do is left out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions"), 1);
}

// A failed chat call differs from a refused answer: it ends the command at once, with no retry and
// no fallback text.
TEST_F(ReviewCommands, RouterFailureOnEitherAttemptStoresNothing) {
  // Attempt 1 fails outright.
  server.enqueue(FakeReply::error(401, "bad key"));
  Answer a = generate({{"raw_text", kServiceReview}, {"stars", 1}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"钥匙不对（HTTP 401），请检查 API Key 是否复制完整","retryable":false})");
  EXPECT_EQ(progress_steps(), (Steps{{1, "generating"}}));
  EXPECT_EQ(stored_rows(), 0);

  // Attempt 2 fails after a rejected attempt 1: the first answer is dropped.
  server.enqueue(FakeReply::completion(kRejectedAnswer, "stop", 30));
  server.enqueue(FakeReply::error(401, "bad key"));
  a = generate({{"raw_text", kServiceReview}, {"stars", 1}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"钥匙不对（HTTP 401），请检查 API Key 是否复制完整","retryable":false})");
  // One request from the first call and two from the second: a 401 is not asked again.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(stored_rows(), 0);
  // The refused first answer reported 30 tokens, yet nothing is counted because no answer was
  // used.
  EXPECT_EQ(used_tokens(), 0);
}

TEST_F(ReviewCommands, NoEnabledProviderAnswersTheRoutersError) {
  // The provider from SetUp must go first, or the router would still have an enabled one to
  // choose.
  Answer off = app.call("delete_provider", OJson{{"id", provider_id}}.dump());
  ASSERT_TRUE(off.ok);
  add_provider(server.base_url(), 0);
  Answer a = generate({{"raw_text", kServiceReview}, {"stars", 1}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"还没接好能写回复的 AI，先去【设置】里填一下钥匙","retryable":false})");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(stored_rows(), 0);
}

TEST_F(ReviewCommands, InputChecksStoreNothing) {
  const std::string empty_text = R"({"message":"先放一条评价进来哦","retryable":false})";
  const std::string no_stars = R"({"message":"这条还没选星哦，先点一下几颗星","retryable":false})";
  // The star values cover each way to fail: missing, null, below 1, above 5, and off the half-star
  // steps, such as 3.2 and 4.3.
  struct Case {
    OJson input;
    std::string answer;
  } cases[] = {
      {{{"raw_text", " \n\u3000\t "}, {"stars", 3}}, empty_text},
      {{{"raw_text", ""}}, empty_text},  // the text error wins over missing stars
      {{{"raw_text", "好吃"}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", nullptr}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", 0}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", 0.5}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", 5.5}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", 3.2}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", 4.3}}, no_stars},
      {{{"raw_text", "好吃"}, {"stars", -1}}, no_stars},
  };
  for (const auto& c : cases) {
    Answer a = generate(c.input);
    EXPECT_FALSE(a.ok) << c.input.dump();
    EXPECT_EQ(a.json, c.answer) << c.input.dump();
  }
  EXPECT_TRUE(server.requests().empty());
  // Input is checked before the first attempt begins, so not even a "generating" event goes out.
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(stored_rows(), 0);
}

// Arguments of the wrong shape are answered with a plain JSON string, unlike the object with
// message and retryable that checks on the content give.
TEST_F(ReviewCommands, MalformedInputIsAnArgumentFailure) {
  Answer a = generate({{"stars", 4}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("invalid args `input` for command `generate_single`: missing field `raw_text`")");
  a = generate({{"raw_text", "好吃"}, {"stars", "4"}});
  EXPECT_FALSE(a.ok);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the parser's wording open.
  EXPECT_EQ(a.json.rfind("\"invalid args `input` for command `generate_single`: invalid type: string", 0), 0u)
      << a.json;
  a = app.call("generate_single", "{}");
  EXPECT_EQ(
      a.json,
      R"("invalid args `input` for command `generate_single`: command generate_single missing required key input")");
  // One element that is not a string refuses the whole batch, so the valid line before it is not
  // sent to the model either.
  a = app.call("generate_batch_text", R"({"input":{"lines":["好吃",3]}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind("\"invalid args `input` for command `generate_batch_text`: invalid type: integer", 0), 0u)
      << a.json;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(stored_rows(), 0);
}

TEST_F(ReviewCommands, StarsEmotionAndFirstGeneratedAt) {
  // Four stars (an integer in the JSON): main type 中, no first_generated_at.
  Answer a = app.call("generate_single", R"({"input":{"raw_text":"态度很凶","stars":4}})");
  ASSERT_TRUE(a.ok) << a.json;
  // Looked up in the raw text, because parsing would make 4 and 4.0 compare equal.
  EXPECT_NE(a.json.find(R"("stars":4.0,)"), std::string::npos) << a.json;
  OJson r = OJson::parse(a.json);
  // The stars decide here: the same text with 1 star is 差 in the tests above.
  EXPECT_EQ(r["main_type"], "中");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE id='" + r["id"].get<std::string>() +
                  "' AND stars=4.0 AND first_generated_at IS NULL AND created_at=1700000000"),
            1);

  // Five stars with a sarcastic word: emotion stored 2 with the type conflict.
  r = generate_ok({{"raw_text", "汤很好喝呵呵"}, {"stars", 5}});
  EXPECT_EQ(r["main_type"], "好");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE id='" + r["id"].get<std::string>() +
                  "' AND emotion=2 AND type_conflict=1 AND first_generated_at IS NULL"),
            1);
  // The default answer "ok" fails the checks: fallback, warning set.
  EXPECT_EQ(r["reply_text"], "ok");
  EXPECT_EQ(r["quality_warning"], true);
}

TEST_F(ReviewCommands, PlatformGivesWayToTheDefaultPlatform) {
  // The setting also passes through the platform naming: 抖音 is stored as the default and 抖音外卖
  // comes back.
  ASSERT_TRUE(app.call("set_config_value", R"({"key":"default_platform","value":"抖音"})").ok);
  server.set_default(FakeReply::completion(kAcceptedAnswer));
  // 其他 counts as no choice and gives way to the default, just as a missing platform does in the
  // next call. A named platform such as 美团 wins over the default.
  EXPECT_EQ(generate_ok({{"raw_text", kServiceReview}, {"stars", 1}, {"platform", "其他"}})["platform"], "抖音外卖");
  EXPECT_EQ(generate_ok({{"raw_text", kServiceReview}, {"stars", 1}})["platform"], "抖音外卖");
  EXPECT_EQ(generate_ok({{"raw_text", kServiceReview}, {"stars", 1}, {"platform", "美团"}})["platform"], "美团");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE platform='抖音外卖'"), 2);
}

TEST_F(ReviewCommands, FailedDependentRowLeavesNoHalfWrittenReview) {
  {
    auto db = app.state().lock();
    // RAISE(ABORT) undoes only the failing insert and leaves the transaction open. The empty
    // tables below therefore show that the command itself rolled back the review row.
    ASSERT_TRUE(db->exec("CREATE TRIGGER no_dims BEFORE INSERT ON review_dimensions "
                         "BEGIN SELECT RAISE(ABORT, 'dimension write refused'); END;"));
  }
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 37));
  Answer a = generate({{"raw_text", kServiceReview}, {"stars", 1}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"dimension write refused","retryable":false})");
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(used_tokens(), 0);
}

// The statistics row is the one write that may fail without failing the command: the same kind of
// ABORT that loses the review in the previous test leaves it stored here, along with its
// dimension, to-do and usage.
TEST_F(ReviewCommands, FailedStatisticsRowIsIgnored) {
  {
    auto db = app.state().lock();
    ASSERT_TRUE(db->exec("CREATE TRIGGER no_stats BEFORE INSERT ON generate_stats "
                         "BEGIN SELECT RAISE(ABORT, 'stats write refused'); END;"));
  }
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 37));
  OJson r = generate_ok({{"raw_text", kServiceReview}, {"stars", 1}});
  EXPECT_EQ(r["quality_warning"], false);
  EXPECT_EQ(stored_reviews(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generate_stats"), 0);
  EXPECT_EQ(used_tokens(), 37);
}

TEST_F(ReviewCommands, StatisticsFailureThatEndsTheTransactionIsAnswered) {
  // A failure that makes SQLite roll back the whole transaction cannot be
  // ignored: nothing of the review would be stored.
  {
    auto db = app.state().lock();
    // Unlike ABORT, RAISE(ROLLBACK) ends the transaction and takes the earlier inserts with it, so
    // answering with success would report a review that does not exist.
    ASSERT_TRUE(db->exec("CREATE TRIGGER stats_rollback BEFORE INSERT ON generate_stats "
                         "BEGIN SELECT RAISE(ROLLBACK, 'stats rolled back'); END;"));
  }
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 37));
  Answer a = generate({{"raw_text", kServiceReview}, {"stars", 1}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"stats rolled back","retryable":false})");
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(used_tokens(), 0);
}

TEST_F(ReviewCommands, DatabaseIsFreeWhileTheModelIsAsked) {
  FakeReply slow = FakeReply::completion(kAcceptedAnswer);
  // The delay has to outlast the checks made while the call is in flight; otherwise the answer
  // would be ready too early for the timeout check.
  slow.delay = 300ms;
  server.enqueue(slow);
  // The command runs on a second thread, so this one can use the app meanwhile. The loop below
  // waits until the server has received the request, which places the checks inside the chat call.
  auto pending = std::async(std::launch::async, [&] { return generate({{"raw_text", kServiceReview}, {"stars", 1}}); });
  while (server.requests().empty()) std::this_thread::sleep_for(2ms);

  // The progress event is out before the answer, and a main-thread command
  // gets the database while the chat call is in flight.
  EXPECT_EQ(progress_steps(), (Steps{{1, "generating"}}));
  Answer cfg = app.call("get_config_value", R"({"key":"route_mode"})");
  EXPECT_EQ(cfg.json, "\"ordered_fallback\"");
  // This is the actual proof: if the generation held the database while waiting, the configuration
  // call could have returned only after it let go. A timeout here shows that the model's answer is
  // still outstanding.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(pending.get().ok);
}

TEST_F(ReviewCommands, BatchTextAnswersOneReplyPerLine) {
  // Only the first line gets a queued answer. The second falls to the server's default "ok", which
  // fails the checks twice and ends in the fallback.
  server.enqueue(FakeReply::completion("好吃就多来几次，咱家招牌天天现做。", "stop", 20));
  ASSERT_TRUE(app.call("set_config_value", R"({"key":"default_platform","value":"饿了么"})").ok);
  // The first line is trimmed and the empty one dropped without an entry in the answer, so three
  // lines give two replies.
  Answer a = app.call("generate_batch_text", R"({"input":{"lines":[" 好吃 ","","头发"]}})");
  ASSERT_TRUE(a.ok) << a.json;
  OJson list = OJson::parse(a.json);
  ASSERT_EQ(list.size(), 2u);

  EXPECT_EQ(list[0]["raw_text"], "好吃");
  EXPECT_EQ(list[0]["main_type"], "好");
  EXPECT_EQ(list[0]["sub_type"], "G1口味赞");
  EXPECT_EQ(list[0]["reply_text"], "好吃就多来几次，咱家招牌天天现做");
  EXPECT_EQ(list[0]["quality_warning"], false);
  EXPECT_EQ(list[1]["raw_text"], "头发");
  // Without stars the main type comes from the text alone: 头发 makes it 差.
  EXPECT_EQ(list[1]["main_type"], "差");
  EXPECT_EQ(list[1]["sub_type"], "C4严重");
  EXPECT_EQ(list[1]["quality_warning"], true);
  for (const auto& item : list) {
    EXPECT_EQ(item.size(), 14u);
    EXPECT_TRUE(item["stars"].is_null());
    EXPECT_EQ(item["style"], "诚恳");
    // The batch input has no platform field set, so this is the configured 饿了么 under its stored
    // name.
    EXPECT_EQ(item["platform"], "淘宝闪购");
    EXPECT_EQ(item["is_pending"], 0);
  }
  // Requests without a stars line; one answer for line 1, two for line 2.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(request_body(0)["messages"][1]["content"].get<std::string>().find("星"), std::string::npos);
  // Attempts are counted per line, so the second line starts again at 1.
  EXPECT_EQ(progress_steps(), (Steps{{1, "generating"}, {1, "generating"}, {2, "generating"}, {2, "fallback"}}));

  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE stars IS NULL AND batch_id IS NULL AND "
                  "platform='淘宝闪购' AND status='待处理'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE raw_text='头发' AND first_generated_at=1700000000"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE raw_text='好吃' AND first_generated_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generate_stats"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions"), 2);
}

// Each line is stored on its own before the next is asked. The failure on 头发 ends the batch, but
// the first review stays stored although the command answers with an error.
TEST_F(ReviewCommands, BatchStopsAtTheFirstFailingLine) {
  server.enqueue(FakeReply::completion("好吃就多来几次，咱家招牌天天现做。"));
  server.enqueue(FakeReply::error(401, "bad key"));
  Answer a = app.call("generate_batch_text", R"({"input":{"lines":["好吃","头发","好吃"],"style":"俏皮"}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"message":"钥匙不对（HTTP 401），请检查 API Key 是否复制完整","retryable":false})");
  // The third line was not sent.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(stored_reviews(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE raw_text='好吃'"), 1);
}

TEST_F(ReviewCommands, BatchWithoutTextLines) {
  // The escapes sit in raw strings, so it is the JSON parser that turns them into blanks.
  for (const char* args : {R"({"input":{"lines":[]}})", R"({"input":{"lines":[""," ","\u3000\u3000","\n"]}})"}) {
    Answer a = app.call("generate_batch_text", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"({"message":"先放一条评价进来哦","retryable":false})") << args;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReviewCommands, ReplyLibraryStoresTrimmedSamplesThatPromptsShow) {
  auto add = [&](const OJson& args) { return app.call("add_to_reply_library", args.dump()); };
  // Reads the first row with this text, so it suits only texts stored once. A NULL type comes back
  // as nullopt, while the step check catches a row that is missing altogether.
  auto stored_type = [&](const std::string& text) {
    auto db = app.state().lock();
    auto st = db->prepare("SELECT main_type FROM merchant_reply_library WHERE text = ?1");
    st->bind(1, text);
    EXPECT_TRUE(*st->step()) << text;
    return *st->opt_text(0);
  };

  EXPECT_EQ(add({{"text", "  \u3000 "}}).json, R"({"message":"话术内容不能为空","retryable":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM merchant_reply_library"), 0);

  ASSERT_EQ(add({{"text", "  谢谢您  "}}).json, "null");
  EXPECT_EQ(stored_type("谢谢您"), std::nullopt);
  // A blank type is stored as NULL, like a missing one.
  ASSERT_TRUE(add({{"text", "空白类型"}, {"mainType", " "}, {"reviewId", nullptr}}).ok);
  EXPECT_EQ(stored_type("空白类型"), std::nullopt);
  ASSERT_TRUE(add({{"text", "带空格"}, {"mainType", " 差"}}).ok);
  // A type that is not blank keeps its spaces, unlike the text. " 差" is thus a different type from
  // "差", which the last check of this test relies on.
  EXPECT_EQ(stored_type("带空格"), " 差");
  EXPECT_EQ(count("SELECT COUNT(*) FROM merchant_reply_library WHERE review_id IS NULL AND is_merchant_added=1 "
                  "AND created_at=1700000000"),
            3);

  // The review id is checked by the table's foreign key, so an unknown one is refused and the
  // count stays at 3.
  Answer bad = add({{"reviewId", "no-such-review"}, {"text", "谢谢"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"({"message":"FOREIGN KEY constraint failed","retryable":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM merchant_reply_library"), 3);

  // A sample approved for a stored 差 review shows in the next 差 prompt.
  server.set_default(FakeReply::completion(kAcceptedAnswer));
  // A stored review is needed first, since the sample below refers to its id.
  OJson first = generate_ok({{"raw_text", kServiceReview}, {"stars", 1}});
  const std::string sample = "让您久等了，这顿算我们的，下次来咱多给您备一份小菜";
  ASSERT_TRUE(add({{"reviewId", first["id"]}, {"text", "\n" + sample + " "}, {"mainType", "差"}}).ok);
  ASSERT_TRUE(add({{"text", sample}, {"mainType", "差"}}).ok);  // the same text twice: two rows
  EXPECT_EQ(count("SELECT COUNT(*) FROM merchant_reply_library WHERE main_type='差' AND review_id='" +
                  first["id"].get<std::string>() + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM merchant_reply_library WHERE text='" + sample + "'"), 2);

  generate_ok({{"raw_text", kServiceReview}, {"stars", 1}});
  // The last request is the one made after the samples were added; message 0 is the system prompt,
  // where the samples are shown.
  auto system_prompt = request_body(server.requests().size() - 1)["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system_prompt.find(sample), std::string::npos);
  // The sample stored under " 差" does not match the type 差 and stays out of the prompt.
  EXPECT_EQ(system_prompt.find("带空格"), std::string::npos);
}
