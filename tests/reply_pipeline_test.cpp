// The reply pipeline as its three entry points use it: a typed review
// (generate_single), a pasted line (generate_batch_text) and a screenshot's
// review (generate_batch_image) of the same kind must send the model the
// same sampling and token limit and store the same rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/settings.h"
#include "replies/classifier.h"
#include "replies/reply_length.h"
#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/sql.h"
#include "support/test_env.h"

using namespace velmora;
using velmora::testing::ChatAppTest;
using velmora::testing::FakeReply;
using OJson = nlohmann::ordered_json;

namespace {

// Handed to the base fixture. The compared rows include created_at and first_generated_at, so the
// traces can match only if time does not differ between runs.
constexpr std::int64_t kNow = 1700000000;
// Every reply request gets this same text, whatever the review's kind, so a difference between two
// traces comes from the entry point and not from the model.
constexpr const char* kAnswer =
    "您说店员态度很凶，还不耐烦、爱答不理，催了也没人管，这份服务确实没做好，真对不住。"
    "今天已经和店员一起把接待的规矩重新过了一遍。这事已上报店长核查。下次下单免配送费，咱给您补上这份心意。";

enum class Path { Typed, PastedLine, Screenshot };

const char* path_name(Path p) {
  switch (p) {
    case Path::Typed: return "generate_single";
    case Path::PastedLine: return "generate_batch_text";
    case Path::Screenshot: return "generate_batch_image";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "";
}

// What one path sent and stored for one review.
struct Trace {
  // Comparing whole vectors also compares how many reply requests were sent, so a path that
  // retries more often than another fails the test.
  std::vector<nlohmann::json> sampling;  // per reply request: temperature, max_tokens, top_p
  std::vector<std::string> rows;      // the review's rows, path-specific columns left out
  std::string main_type;
};

class ReplyPipeline : public ChatAppTest {
 protected:
  ReplyPipeline() : ChatAppTest(kNow) {}
  void SetUp() override {
    // The base set-up has to come first, since the lines below use app and server.
    ChatAppTest::SetUp();
    // One multimodal provider serves all three paths, so the screenshot run needs no model of its
    // own that could change the sampling values.
    velmora::testing::save_test_provider(
        app, {.name = "看图", .model_id = "qwen-vl", .base_url = server.base_url(), .modality = "multimodal"});
    server.set_default(FakeReply::completion(kAnswer, "stop", 41));
  }

  // Generates the review through one path and returns what it sent and stored.
  Trace run(Path path, const std::string& text, std::optional<double> stars) {
    // The server keeps the requests of earlier runs, so this count marks where the current run
    // begins.
    const std::size_t before = server.requests().size();
    // Missing stars are sent as an explicit JSON null; the key itself stays in the input.
    const OJson star_value = stars ? OJson(*stars) : OJson(nullptr);
    std::string id;
    std::size_t first_reply = before;
    if (path == Path::Typed) {
      Answer a = app.call("generate_single",
                          OJson{{"input", {{"raw_text", text}, {"stars", star_value}, {"platform", "美团"}}}}.dump());
      EXPECT_TRUE(a.ok) << a.json;
      id = OJson::parse(a.json).value("id", "");
    } else if (path == Path::PastedLine) {
      // This input has no stars field, so the stars argument has no effect on this path.
      Answer a = app.call("generate_batch_text", OJson{{"input", {{"lines", {text}}, {"platform", "美团"}}}}.dump());
      EXPECT_TRUE(a.ok) << a.json;
      id = OJson::parse(a.json).at(0).value("id", "");
    } else {
      OJson item = {{"stars", star_value}, {"platform", "美团"}, {"raw_text", text}};
      // The screenshot path asks the model twice: first to extract reviews from the image, then to
      // write the reply. The queued answer serves the extraction and holds a one-item JSON array
      // as text; the reply request then falls back to the default answer.
      server.enqueue(FakeReply::completion(OJson::array({item}).dump()));
      Answer a = app.call("generate_batch_image",
                          OJson{{"input", {{"images", {"data:image/png;base64,AAAA"}}, {"platform", "美团"}}}}.dump());
      EXPECT_TRUE(a.ok) << a.json;
      id = OJson::parse(a.json)["items"].at(0).value("id", "");
      first_reply = before + 1;  // after the extraction request
    }

    Trace t;
    const auto requests = server.requests();
    for (std::size_t i = first_reply; i < requests.size(); ++i) {
      auto body = nlohmann::json::parse(requests[i].body);
      t.sampling.push_back(
          {{"temperature", body["temperature"]}, {"max_tokens", body["max_tokens"]}, {"top_p", body["top_p"]}});
    }
    auto db = app.state().lock();
    const std::string where = " WHERE review_id = '" + id + "'";
    // If no review has this id, at(0) throws, so two runs that stored nothing cannot pass as
    // equal.
    t.main_type = velmora::testing::query_texts(*db, "SELECT main_type FROM reviews WHERE id = '" + id + "'").at(0);
    // Joining columns with || gives one comparable string per row. In SQL a NULL operand makes the
    // whole result NULL, hence the ifnull around first_generated_at. The ORDER BY clauses keep
    // insertion order out of the comparison.
    for (const char* sql :
         {"SELECT main_type || '|' || sub_type || '|' || emotion || '|' || type_conflict || '|' || raw_text || '|' || "
          "reply_text || '|' || platform || '|' || status || '|' || ifnull(first_generated_at, '-') || '|' || "
          "model_used || '|' || tokens_used || '|' || created_at FROM reviews WHERE id = ?",
          "SELECT dim || '|' || polarity || '|' || tag FROM review_dimensions{} ORDER BY dim, tag",
          "SELECT action || '|' || detail || '|' || status FROM internal_todo{} ORDER BY detail",
          "SELECT attempts || '|' || passed_first_try FROM generate_stats{}"}) {
      std::string q(sql);
      // The review query carries "id = ?" and the others carry "{}", so just one of the two
      // replacements applies to a query. The 6 is the length of "id = ?"; changing the marker
      // means changing the number too.
      if (auto at = q.find("id = ?"); at != std::string::npos) q.replace(at, 6, "id = '" + id + "'");
      if (auto at = q.find("{}"); at != std::string::npos) q.replace(at, 2, where);
      for (auto& row : velmora::testing::query_texts(*db, q)) t.rows.push_back(std::move(row));
    }
    return t;
  }
};

}  // namespace

TEST_F(ReplyPipeline, EveryEntryPointSendsAndStoresTheSameForEachKind) {
  struct Case {
    const char* kind;  // the classifier's main type
    const char* text;
    std::optional<double> stars;
    std::vector<Path> paths;           // a pasted line has no stars: only 好 reaches it
    const char* length_overrides;      // stored setting, or none
  };
  const std::vector<Path> all = {Path::Typed, Path::PastedLine, Path::Screenshot};
  // Without stars, a pasted line could be classified differently from the starred paths, so these
  // kinds leave it out.
  const std::vector<Path> starred = {Path::Typed, Path::Screenshot};
  // Expected limits follow from the caps: 150 tokens for 好, 250 for 中 and 375 for 差. The override
  // of 300 raises 差 to 750, while 40 for 好 stays below the built-in 60 and leaves 150.
  const Case cases[] = {
      {"好", "味道不错，包装也很用心，下次还点", 5, all, nullptr},
      {"中", "一般般，送得有点慢", 3, starred, nullptr},
      {"差", "态度很凶", 1, starred, nullptr},
      {"差", "菜是凉的，气死了", 1.5, starred, R"({"差": 300})"},
      {"好", "还行吧", 4.5, all, R"({"好": 40})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.text);
    {
      auto db = app.state().lock();
      // All cases share one app, so a case without overrides writes "{}" to clear what an earlier
      // case stored. The enclosing block releases the lock before run takes it again.
      ASSERT_TRUE(set_config(*db, "length_overrides", c.length_overrides ? c.length_overrides : "{}").has_value());
    }
    const ReviewClassification cls = ReviewRuleClassifier::classify(c.text, c.stars);
    // Guards the test data: if the classifier put the text under another type, the limit computed
    // below would belong to the wrong kind.
    ASSERT_EQ(cls.main_type, c.kind);
    std::optional<std::uint64_t> override_cap;
    {
      auto db = app.state().lock();
      override_cap = read_length_override(*db, c.kind);
    }
    const std::int64_t limit = reply_token_limit(reply_length_cap(c.kind, override_cap));

    std::optional<Trace> first;
    for (Path path : c.paths) {
      SCOPED_TRACE(path_name(path));
      const Trace t = run(path, c.text, path == Path::PastedLine ? std::nullopt : c.stars);
      EXPECT_EQ(t.main_type, c.kind);
      ASSERT_GE(t.rows.size(), 2u) << "the review row and its generate_stats row";
      ASSERT_FALSE(t.sampling.empty());
      // Only the first request is held to the computed limit. Later ones are covered by the
      // comparison with the first path.
      EXPECT_EQ(t.sampling[0]["max_tokens"], limit);
      // The expected value is the float 0.7f widened to double, about 0.69999999. The literal 0.7
      // is a different double and would not compare equal.
      EXPECT_EQ(t.sampling[0]["temperature"].get<double>(), double{0.7f});
      EXPECT_EQ(t.sampling[0]["top_p"].get<double>(), double{0.9f});
      // The first path of a case becomes the reference, and the following paths are compared with
      // it, so a mismatch is reported under the later path's name.
      if (!first) {
        first = t;
        continue;
      }
      EXPECT_EQ(t.sampling, first->sampling);
      EXPECT_EQ(t.rows, first->rows);
    }
  }
}
