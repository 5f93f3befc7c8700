// Review intake: screenshot batches against a fake vision server, and
// spreadsheet import of the same reviews from .csv, .xlsx and .xls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "formats/outside_file.h"
#include "replies/review_import.h"
#include "replies/screenshot_intake.h"
#include "support/answers.h"
#include "support/bridge_child.h"
#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/service_review.h"
#include "support/sql.h"
#include "support/test_env.h"
#include "support/under_sanitizer.h"
#include "support/velmora_call.h"
#include "support/workbook_builder.h"
#include "support/zip_builder.h"
#include "util/time.h"
#include "util/uuid.h"

using namespace velmora;
using velmora::testing::ChatAppTest;
using velmora::testing::FakeReply;
using velmora::testing::kAcceptedAnswer;
using velmora::testing::kServiceReview;
using velmora::testing::save_test_provider;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

// The app's clock is pinned to this value, so tests can compare created_at exactly wherever a
// review gets the current time instead of one read from its input.
constexpr std::int64_t kNow = 1700000000;

// Shared setup for the tests that run whole commands. The helpers send JSON through app.call as a
// client would and read the outcome from the same app's database, so a test covers the command,
// its stored rows and its answer together.
class IntakeTest : public ChatAppTest {
 protected:
  IntakeTest() : ChatAppTest(kNow) {}

  // Saves a provider whose base URL is the fake server, so model calls use up the replies queued
  // on it. Returns the provider's id, which a test can use to find its row in model_providers.
  std::string add_provider(const std::string& modality, std::int64_t enabled = 1) {
    return save_test_provider(app, {.name = "看图",
                                    .model_id = "qwen-vl",
                                    .base_url = server.base_url(),
                                    .modality = modality,
                                    .enabled = enabled});
  }
  // The screenshot command expects its arguments nested under "input", while the import below
  // takes "path" at the top level.
  Answer batch(const OJson& input) { return app.call("generate_batch_image", OJson{{"input", input}}.dump()); }
  Answer import(const std::string& path) { return app.call("import_excel", OJson{{"path", path}}.dump()); }
  std::int64_t count(const std::string& sql) { return velmora::testing::query_int(*app.state().lock(), sql); }
  std::string fixture(const std::string& name) { return std::string(VELMORA_FIXTURES) + "/" + name; }
};

using velmora::testing::error_message;

}  // namespace

// Pins both prompts byte for byte, so a wording change has to be made here as well. The system
// prompt names the keys customer_name, stars, platform and raw_text, the same ones the extraction
// replies in these tests use; renaming one affects the reader too.
TEST(ReviewIntake, ExtractionPromptGolden) {
  EXPECT_EQ(
      kExtractionSystemPrompt,
      "你是一个外卖商家助手，专门从「顾客评价截图」里抽取评价。下面会发来一张外卖平台（美团/饿了么/大众点评/抖音外卖）的截图，里面可能有一条或多条顾客评价。请识别每一条评价，返回一个 JSON 数组，数组里每个对象包含：- \"customer_name\"：顾客昵称，没有就填 \"\"；- \"stars\"：星级 1~5，支持 0.5 步进（如 1.5、2.5），看不清就填 null；- \"platform\"：平台名，从 美团/饿了么/大众点评/抖音外卖/其他 里选一个，推测不到填 \"其他\"；- \"raw_text\"：评价正文，尽量原样提取，去掉多余换行和空格。只输出 JSON 数组本身，不要任何解释、不要加 ```json 代码块标记、不要输出数组以外的内容。");
  EXPECT_EQ(kExtractionUserText, "请按系统要求，把这张截图里的所有顾客评价抽成 JSON 数组返回。");
}

TEST(ReviewIntake, ExtractedItemsAreReadStrictly) {
  // Prose around the array is ignored, and a null platform reads as absent. The unknown key "x"
  // may even appear twice with different types, whereas a repeated raw_text makes the whole answer
  // unreadable in the list below.
  auto ok = read_extracted_items(
      "  识别结果如下：[{\"customer_name\":\"小王\",\"stars\":5,\"platform\":null,\"raw_text\":\"好吃\",\"x\":[1],"
      "\"x\":2}] 完毕 ");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].stars, 5.0);
  EXPECT_FALSE((*ok)[0].platform.has_value());
  // One bad item spoils the entire answer; there is no partial result. An empty array also counts
  // as unreadable, and so do stars given as a string. The last entry starts with a valid array,
  // but the second bracket pair after it makes the text ambiguous and it is refused.
  const char* unreadable[] = {
      "[]",
      "没有评价",
      "] 反了 [",
      "[{\"stars\":\"5\",\"raw_text\":\"好\"}]",
      "[{\"raw_text\":\"好\",\"raw_text\":\"坏\"}]",
      "[{\"raw_text\":1}]",
      "[1, 2]",
      "[{\"raw_text\":\"a\"}] trailing [x]",
  };
  for (const char* text : unreadable) EXPECT_FALSE(read_extracted_items(text).has_value()) << text;
}

// Four screenshots cover the outcomes in one batch: two give a review each, one has stars of the
// wrong type and one has no review. A failed screenshot must not stop the ones after it.
TEST_F(IntakeTest, ScreenshotBatch) {
  add_provider("multimodal");
  const std::string shots[] = {"data:image/png;base64,AAAA", "data:image/png;base64,BBBB", "data:image/png;base64,CCCC",
                               "data:image/png;base64,DDDD"};
  // The queue order mirrors the order of calls: extract shot 0, reply to its review, extract shot
  // 1, extract shot 2, reply to its review, extract shot 3. The second item of shot 0 has only
  // blanks as text, so it is dropped and takes no reply from the queue; otherwise all later
  // answers would shift by one.
  server.enqueue(FakeReply::completion(
      std::string("这是截图里的评价：[{\"customer_name\":\"  \",\"stars\":1,\"platform\":\"饿了么\",\"raw_text\":\" ") +
      kServiceReview + " \"},{\"raw_text\":\"   \"}] 希望有帮助"));
  server.enqueue(FakeReply::completion(kAcceptedAnswer));
  server.enqueue(FakeReply::completion("[{\"stars\":\"5\",\"raw_text\":\"好吃\"}]"));
  server.enqueue(FakeReply::completion(std::string("[{\"customer_name\":\" 小王 \",\"stars\":4.3,\"platform\":\"其他\","
                                                   "\"raw_text\":\"") +
                                       kServiceReview + "\"}]"));
  server.enqueue(FakeReply::completion(kAcceptedAnswer));
  server.enqueue(FakeReply::completion("[]"));

  Answer a = batch({{"images", shots}, {"platform", "美团"}});
  ASSERT_TRUE(a.ok) << a.json;
  OJson out = OJson::parse(a.json);
  ASSERT_EQ(out["items"].size(), 2u) << a.json;
  // The index is the screenshot's position in the request, counted from 0, so shots 1 and 3 are
  // reported even though items holds only two entries.
  EXPECT_EQ(out["failed"], OJson::parse(R"([{"index":1,"reason":"这张图没认出评价，换张清楚点的再来"},)"
                                        R"({"index":3,"reason":"这张图没认出评价，换张清楚点的再来"}])"));
  // The platform 饿了么 is stored under the name 淘宝闪购, a blank nickname becomes null, and the spaces
  // around the text are trimmed. With usable stars the review is not pending, and the answer
  // carries no image for it.
  const OJson& first = out["items"][0];
  EXPECT_EQ(first["platform"], "淘宝闪购");
  EXPECT_TRUE(first["customer_name"].is_null());
  EXPECT_EQ(first["stars"], 1.0);
  EXPECT_EQ(first["is_pending"], 0);
  EXPECT_TRUE(first["source_image"].is_null());
  EXPECT_EQ(first["raw_text"], kServiceReview);
  // The extracted platform 其他 gives way to the platform sent with the batch. Stars of 4.3 are
  // dropped here rather than rounded to a half step as a spreadsheet cell would be, which leaves
  // the review pending with its screenshot attached. The nickname keeps its outer spaces.
  const OJson& second = out["items"][1];
  EXPECT_EQ(second["platform"], "美团");
  EXPECT_EQ(second["customer_name"], " 小王 ");
  EXPECT_TRUE(second["stars"].is_null());
  EXPECT_EQ(second["is_pending"], 1);
  EXPECT_EQ(second["source_image"], shots[2]);

  std::string batch_id;
  {
    // The inner scope ends the database lock before count() takes it again below.
    auto db = app.state().lock();
    auto st = db->prepare("SELECT batch_id FROM reviews WHERE is_pending = 0");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->for_each_row([&](Statement& s) { batch_id = s.text(0).value_or(""); }).has_value());
  }
  EXPECT_EQ(batch_id.size(), 36u);
  // Both reviews share one batch id, although one is pending and the other is not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE batch_id = '" + batch_id + "'"), 2);
  // A finished review stores a short reference to its image, made of the batch id and the
  // screenshot index, instead of the image data. The pending one, checked next, stores the full
  // data URL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE is_pending = 0 AND stars = 1 AND customer_name IS NULL "
                  "AND source_image = 'batch:" +
                  batch_id + ":img:0' AND created_at = " + std::to_string(kNow)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE is_pending = 1 AND stars IS NULL AND customer_name = ' 小王 ' "
                  "AND source_image = '" +
                  shots[2] + "'"),
            1);

  // The extraction request: the vision prompts and the screenshot.
  auto requests = server.requests();
  // Four extractions and two replies make six requests. The assertion also guards the indexing
  // below: requests[0] is the extraction of shot 0 and requests[1] the reply to its review.
  ASSERT_GE(requests.size(), 6u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kExtractionSystemPrompt));
  EXPECT_NE(requests[0].body.find("AAAA"), std::string::npos);
  EXPECT_NE(requests[0].body.find(std::string(kExtractionUserText)), std::string::npos);
  EXPECT_NE(requests[1].body.find("AAAA"), std::string::npos) << "the reply request carries the screenshot too";

  int progress = 0;
  for (const auto& e : app.events()) {
    if (nlohmann::json::parse(e)["event"] == "generate_progress") ++progress;
  }
  EXPECT_GE(progress, 2);
}

// The three cases share one database and run in this order because the second needs that no
// provider exists yet. An empty list or a text-only provider fails the command, while a missing
// provider is reported per screenshot in an answer that is still ok.
TEST_F(IntakeTest, ScreenshotBatchRefusalsAndFailures) {
  Answer empty = batch({{"images", OJson::array()}});
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(error_message(empty), "先放一条评价进来哦");

  // No enabled provider: every screenshot fails with the NoProvider text.
  Answer none = batch({{"images", {"a", "b"}}});
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(
      OJson::parse(none.json),
      OJson::parse(R"({"items":[],"failed":[{"index":0,"reason":"还没接好能写回复的 AI，先去【设置】里填一下钥匙"},)"
                   R"({"index":1,"reason":"还没接好能写回复的 AI，先去【设置】里填一下钥匙"}]})"));

  // Text-only providers cannot read screenshots: the whole command fails.
  add_provider("text");
  Answer text_only = batch({{"images", {"a"}}});
  ASSERT_FALSE(text_only.ok);
  EXPECT_EQ(OJson::parse(text_only.json)["message"], "这功能需要能看图的小模型，去【设置】开一个支持图画的");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 0);
}

// The screenshot is read successfully and only the replies fail. The command still answers ok,
// with one failed entry for each extracted review rather than one for the screenshot.
TEST_F(IntakeTest, ReplyFailureNamesTheReviewNumber) {
  add_provider("multimodal");
  server.enqueue(FakeReply::completion(std::string("[{\"stars\":1,\"raw_text\":\"") + kServiceReview +
                                       "\"},{\"stars\":1,\"raw_text\":\"" + kServiceReview + "\"}]"));
  // The default reply applies once the queue is empty. The single queued reply goes to the
  // extraction, so both reply requests get the 401.
  server.set_default(FakeReply::error(401, "no"));
  Answer a = batch({{"images", {"a"}}});
  ASSERT_TRUE(a.ok) << a.json;
  OJson out = OJson::parse(a.json);
  ASSERT_EQ(out["failed"].size(), 2u);
  EXPECT_EQ(out["failed"][0]["reason"], "第1条生成回复失败：钥匙不对，去【设置】里重新填一下");
  EXPECT_EQ(out["failed"][1]["reason"], "第1条生成回复失败：钥匙不对，去【设置】里重新填一下");
}

TEST_F(IntakeTest, FailedDimensionRowEndsTheBatchAndLeavesNoHalfWrittenReview) {
  const std::string provider = add_provider("multimodal");
  // The first review's dimension row is written; the second one's is refused.
  velmora::testing::exec_sql(app.state(), "CREATE TRIGGER second_dim_refused BEFORE INSERT ON review_dimensions "
                                          "WHEN (SELECT COUNT(*) FROM review_dimensions) >= 1 "
                                          "BEGIN SELECT RAISE(ABORT, 'dimension write refused'); END;");
  const std::string review = std::string("{\"stars\":1,\"raw_text\":\"") + kServiceReview + "\"}";
  server.enqueue(FakeReply::completion("[" + review + "," + review + "]"));
  // The two replies report different token counts so that the provider's total tells which were
  // booked: 37 means the first alone, 41 the second alone and 78 both.
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 37));
  server.enqueue(FakeReply::completion(kAcceptedAnswer, "stop", 41));

  Answer a = batch({{"images", {"a", "b"}}});
  EXPECT_FALSE(a.ok);
  // The trigger's own message reaches the caller unchanged and is marked as not worth a retry.
  EXPECT_EQ(a.json, R"({"message":"dimension write refused","retryable":false})");
  // The first review stays whole; nothing of the second, and no usage for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 1);
  // The joined counts prove that the surviving rows belong to the surviving review. The plain
  // count of internal_todo after them would also expose a row left without a review.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions d JOIN reviews r ON r.id = d.review_id"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo t JOIN reviews r ON r.id = t.review_id"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM internal_todo"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generate_stats"), 1);
  EXPECT_EQ(count("SELECT token_used_month FROM model_providers WHERE id = '" + provider + "'"), 37);
  // One extraction and two replies for screenshot "a"; screenshot "b" is never sent.
  EXPECT_EQ(server.requests().size(), 3u) << "the batch stops at the failed write";
}

TEST(ReviewImportCells, PartRules) {
  // A comma inside quotes does not split the cell, blanks outside the quotes are trimmed, and a
  // doubled quote yields one. Empty and blank lines produce no row.
  EXPECT_EQ(read_csv_rows("a, \"b,c\" ,\"x\"\"y\"\r\n\r\n  \nd\n"),
            (std::vector<std::vector<std::string>>{{"a", "b,c", "x\"y"}, {"d"}}));
  // Cells are rounded to the nearest half star, with ties going up: 4.3 doubled is 8.6, which
  // rounds to 9 and gives 4.5, and 1.25 doubled is 2.5, which rounds to 3 and gives 1.5. The value
  // 0.2 is too low to give a rating. A trailing 分 is accepted, but 星, words and star symbols are
  // not.
  struct Star {
    const char* in;
    std::optional<double> out;
  } stars[] = {{"4.3", 4.5}, {"0.2", std::nullopt},   {"五星", std::nullopt},
               {"5分", 5.0}, {"4.5星", std::nullopt}, {"★★★", std::nullopt},
               {" 3 ", 3.0}, {"", std::nullopt},      {"1.25", 1.5}};
  for (const auto& s : stars) EXPECT_EQ(parse_star_cell(s.in), s.out) << s.in;
  // Dates are read as UTC: 1709596800 is midnight on 2024-03-05, noon adds 43200 seconds, and
  // 12:00:30 adds 43230.
  EXPECT_EQ(parse_date_cell("2024/03/05"), 1709596800);
  EXPECT_EQ(parse_date_cell("2024-03-05 12:00"), 1709596800 + 43200);
  EXPECT_EQ(parse_date_cell("2024-03-05 12:00:30"), 1709596800 + 43230);
  // An impossible day is rejected, not rolled over into March. A spreadsheet's serial day number
  // is likewise no date once it arrives as text.
  EXPECT_EQ(parse_date_cell("2024-02-30"), std::nullopt);
  EXPECT_EQ(parse_date_cell("45356.5"), std::nullopt);
  // Both the full-width comma and the semicolon separate tags. Of the three parts, 好吃 is not a
  // known dimension and is dropped, which leaves two. The polarity comes from the second argument
  // and every tag is marked "excel".
  auto tags = dimension_tags_from_cell("口味，包装;好吃", "负");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1], (DimensionTag{"包装", "负", "excel"}));
  EXPECT_EQ(find_header_column({"评价时间", "正文"}, "text"), 0u);
  EXPECT_EQ(find_header_column({"评价时间", "正文"}, "time"), 0u);
  // Large whole numbers must print all their digits with no exponent, so that a long number in a
  // text column survives. A DateTime cell prints its raw serial number here, not a date, and a
  // Bool cell takes its value from the number field.
  Cell c;
  c.kind = Cell::Kind::Float;
  c.number = 4.5;
  EXPECT_EQ(cell_to_text(c), "4.5");
  c.number = 1e17;
  EXPECT_EQ(cell_to_text(c), "100000000000000000");
  c.kind = Cell::Kind::DateTime;
  c.number = 45356.5;
  EXPECT_EQ(cell_to_text(c), "45356.5");
  c.kind = Cell::Kind::Bool;
  c.number = 1;
  EXPECT_EQ(cell_to_text(c), "true");
}

// The first file fills an empty database. The loop then imports every file, including that first
// one again, and each must be skipped in full, which only happens if all formats produce identical
// duplicate keys.
TEST_F(IntakeTest, SameReviewsFromEveryFormat) {
  // The CSV writes its times as text, the workbooks as date cells; all
  // import to the same rows, and a second import of any adds nothing.
  const char* files[] = {
      "reviews.csv",      "reviews_openpyxl.xlsx",  "reviews_xlsxwriter.xlsx", "reviews_libreoffice.xlsx",
      "reviews_xlwt.xls", "reviews_libreoffice.xls"};
  // The import widens the connection's page cache for its transaction only.
  const std::int64_t cache_before = count("PRAGMA cache_size");
  Answer first = import(fixture(files[0]));
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(count("PRAGMA cache_size"), cache_before);
  EXPECT_EQ(OJson::parse(first.json), OJson::parse(R"({"imported":3,"skipped":0,"rows":3,"errors":[]})"));
  for (const char* f : files) {
    Answer again = import(fixture(f));
    ASSERT_TRUE(again.ok) << f << ": " << again.json;
    EXPECT_EQ(OJson::parse(again.json), OJson::parse(R"({"imported":0,"skipped":3,"rows":3,"errors":[]})")) << f;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 3);
  // This is 2024-03-05 12:30 UTC: 1709596800 for the day plus 45000 seconds.
  EXPECT_EQ(count("SELECT created_at FROM reviews WHERE customer_name = '小王'"), 1709641800);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE platform = '淘宝闪购' AND customer_name IS NULL AND stars = 2"),
            1);
  // Imported reviews get no reply during the import; they wait with the status 待处理.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE source = 'excel' AND status = '待处理' AND reply_text IS NULL"),
            3);
}

TEST_F(IntakeTest, ImportRefusals) {
  // Only the start of each message is compared, because the reader's own detail follows it. "a.x"
  // is a bare name outside the fixture folder, and it gets the message about the extension, not
  // one about opening a file.
  struct Case {
    std::string path;
    std::string message_prefix;
  } cases[] = {
      {fixture("reviews.txt"), "只支持 .xlsx / .xls / .csv 文件哦"},
      {"a.x", "只支持 .xlsx / .xls / .csv 文件哦"},
      {fixture("missing.csv"), "读 CSV 失败："},
      {fixture("missing.xlsx"), "打不开这个表格（请用平台导出的 .xlsx/.xls）："},
      {fixture("not_a_workbook.xlsx"), "打不开这个表格（请用平台导出的 .xlsx/.xls）："},
  };
  for (const auto& c : cases) {
    Answer a = import(c.path);
    ASSERT_FALSE(a.ok) << c.path;
    EXPECT_EQ(error_message(a).rfind(c.message_prefix, 0), 0u) << c.path << ": " << a.json;
  }

  velmora::testing::TempDir dir;
  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
  // the file is closed before the import opens it.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  // These bytes are Chinese text in GBK and not valid UTF-8. The import refuses the file instead
  // of storing garbled text.
  EXPECT_EQ(error_message(import(write("gbk.csv", "\xd5\xfd\xce\xc4\n\xba\xc3\n"))).rfind("读 CSV 失败：", 0), 0u);
  EXPECT_EQ(error_message(import(write("empty.csv", "\n  \n"))), "表格是空的，没读到任何内容");
  EXPECT_EQ(error_message(import(write("nohead.csv", "平台,昵称\n美团,小王\n"))),
            "找不到【正文】这一列，请用模板：平台 / 昵称 / 星级 / 正文 / 评价时间（列名顺序无所谓）");

  // A zip bomb named .xlsx is refused quickly.
  std::string bomb = test::write_zip(
      {{"xl/worksheets/sheet1.xml", "<worksheet>", test::ZipMethod::Deflate, 300ull << 20}}, true);
  // The upper-case extension must still be recognised. The error expected below is the workbook
  // reader's, which a file rejected by its name would not reach.
  const std::string bomb_path = write("bomb.XLSX", bomb);
  auto start = std::chrono::steady_clock::now();
  Answer b = import(bomb_path);
  // The member expands to 300 MiB of data. The time limit catches an import that would unpack all
  // of it before refusing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(error_message(b).rfind("打不开这个表格（请用平台导出的 .xlsx/.xls）：", 0), 0u) << b.json;
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 0);
}

// A workbook whose members are stored, not compressed (SheetJS's default
// export, Python's zipfile), with a sheet far over the ratio's floor:
// every row is imported.
TEST_F(IntakeTest, StoredWorkbookImportsEveryRow) {
  constexpr int kRows = 6000;
  // Each row has its own nickname and text, so none is skipped as a duplicate even though all
  // share platform, stars and date.
  std::vector<std::vector<std::string>> rows = {{"平台", "昵称", "星级", "正文", "评价时间"}};
  for (int i = 0; i < kRows; ++i)
    rows.push_back(
        {"美团", "顾客" + std::to_string(i), "5", "第" + std::to_string(i) + "条：味道不错，送得也快", "2024-03-05"});
  const std::string sheet = test::sheet_of_rows(rows);
  // Guards the test itself: if the generated rows got shorter, the sheet could become too small to
  // exercise the ratio check while the import still passed.
  ASSERT_GT(sheet.size(), 1u << 20);
  velmora::testing::TempDir dir;
  const auto path = (dir.path() / "stored.xlsx").string();
  std::ofstream(path, std::ios::binary) << test::workbook_with_sheet(sheet, {.method = test::ZipMethod::Store});
  Answer a = import(path);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(OJson::parse(a.json), OJson::parse(R"({"imported":6000,"skipped":0,"rows":6000,"errors":[]})"));
  // Looks for the last generated row, so the end of the sheet is proven to be stored and not just
  // counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews WHERE raw_text = '第5999条：味道不错，送得也快'"), 1);
}

TEST_F(IntakeTest, CsvRowsDuplicatesTagsAndCurrentTime) {
  velmora::testing::TempDir dir;
  const auto path = (dir.path() / "r.csv").string();
  // Five data rows: one review, its exact duplicate, a row of empty cells, a row with a platform
  // but no text, and a review whose time cannot be read. That gives two imported and three
  // skipped; the header is not part of "rows".
  std::ofstream(path, std::ios::binary) << "平台,昵称,星级,正文,评价时间,维度标签\n"
                                           "美团,小王,4.5,\"好吃,量大\",2024/03/05,口味\n"
                                           "美团,小王,4.5,\"好吃,量大\",2024/03/05,口味\n"
                                           ",,,,,\n"
                                           "美团\n"
                                           "抖音,,1,太难吃了,不是时间,口味，包装;好吃\n";
  Answer a = import(path);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(OJson::parse(a.json), OJson::parse(R"({"imported":2,"skipped":3,"rows":5,"errors":[]})"));
  EXPECT_EQ(count("SELECT created_at FROM reviews WHERE customer_name = '小王'"), 1709596800);
  // An unreadable time does not reject the row. The review gets the current time instead.
  EXPECT_EQ(count("SELECT created_at FROM reviews WHERE customer_name IS NULL"), kNow);
  // The one-star rating makes the polarity 负. The cell names three tags, of which 好吃 is no known
  // dimension, so two rows are written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions d JOIN reviews r ON r.id = d.review_id "
                  "WHERE r.raw_text = '太难吃了' AND d.polarity = '负' AND d.tag = 'excel'"),
            2);
  // Again: the row with the current time (a new "now") imports once more.
  set_clock_for_tests(kNow + 60);
  Answer again = import(path);
  ASSERT_TRUE(again.ok);
  // The time is part of the duplicate key, so the last row now carries kNow + 60 and counts as
  // new. The other four are skipped: two as duplicates and two for having no text.
  EXPECT_EQ(OJson::parse(again.json), OJson::parse(R"({"imported":1,"skipped":4,"rows":5,"errors":[]})"));
}

TEST(ReviewImportCells, CsvGridCellsAreTheLinesBytes) {
  // Cells are packed over the text they were read from; quotes, trimming
  // (Unicode white space too) and blank lines must still give the same cells.
  struct Case {
    // A lone comma gives two empty cells and a pair of quotes gives one, while an empty line gives
    // no row at all. Text after a closing quote joins its cell, and an unclosed quote swallows the
    // commas that follow. Only a line feed ends a row, so a carriage return inside a cell stays.
    // Bytes that are not UTF-8 pass through unchanged; the refusal of such a file belongs to the
    // import command, not to this splitter.
    std::string in;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"", {}},
      {"a", {{"a"}}},
      {",", {{"", ""}}},
      {"\"\"", {{""}}},
      {"\"a,b\"c,d\n", {{"a,bc", "d"}}},
      {"\"open,never closed", {{"open,never closed"}}},
      {"x\"y\"z,w", {{"xyz", "w"}}},
      {"\xe3\x80\x80全角空格\xe3\x80\x80, \t好 \r\n\xe3\x80\x80\n", {{"全角空格", "好"}}},
      {"a\rb,c\r", {{"a\rb", "c"}}},
      {"\"  q  \" , \"\"\"\"", {{"q", "\""}}},
      {"\xff\xfe,\x80", {{"\xff\xfe", "\x80"}}},
      {"\n\n1,2\n\n3\n", {{"1", "2"}, {"3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_csv_rows(c.in), c.rows) << c.in;
}

TEST(Uuid, VersionFourFromFreshBytesInEveryProcess) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uuid_v4();
    // The length is asserted first because the checks below index into the string. Position 14
    // holds the version digit, and position 19 holds the variant, which must be 8, 9, a or b.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // A forked child draws its own bytes, not the ones its parent buffered.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // By now the parent has drawn many ids, so any random bytes it has buffered are copied into the
  // child by the fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = uuid_v4();
    // _exit skips the exit handlers and stream buffers inherited from the parent, so the child
    // does not repeat the test program's output or teardown.
    _exit(write(fds[1], id.data(), id.size()) == 36 ? 0 : 1);
  }
  // With its own write end closed, the parent's read returns end of file if the child dies early,
  // instead of blocking forever.
  close(fds[1]);
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  // The parent draws its next id only now. Had the child used inherited bytes, its id would be
  // this very one.
  EXPECT_NE(std::string(buf, 36), uuid_v4());
}

// An import is all or nothing. The refused row comes second, so the first was already inserted
// when the failure struck and has to disappear again.
TEST_F(IntakeTest, FailedWriteLeavesNothingOfTheImport) {
  velmora::testing::TempDir dir;
  const auto path = (dir.path() / "r.csv").string();
  std::ofstream(path, std::ios::binary)
      << "正文,评价时间,维度标签\n好吃,2024-03-05,口味\n坏,2024-03-05,口味\n还行,2024-03-06,\n";
  // An ASSERT inside a lambda returns from the lambda only, so the test itself carries on after a
  // failed statement.
  auto exec = [&](const char* sql) { ASSERT_TRUE(app.state().lock()->exec(sql)) << sql; };
  exec("CREATE TRIGGER refuse_review BEFORE INSERT ON reviews WHEN NEW.raw_text = '坏' "
       "BEGIN SELECT RAISE(ABORT, '不收这条'); END");
  Answer a = import(path);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(OJson::parse(a.json), OJson::parse(R"({"message":"第 3 行写不进去：不收这条","retryable":false})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions"), 0);
  exec("DROP TRIGGER refuse_review");

  exec("CREATE TRIGGER refuse_dimension BEFORE INSERT ON review_dimensions "
       "BEGIN SELECT RAISE(ABORT, '维度写不进'); END");
  Answer b = import(path);
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(error_message(b), "维度写不进");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 0);
  exec("DROP TRIGGER refuse_dimension");

  // Nothing was left open: the next import writes and commits.
  Answer c = import(path);
  ASSERT_TRUE(c.ok) << c.json;
  EXPECT_EQ(OJson::parse(c.json), OJson::parse(R"({"imported":3,"skipped":0,"rows":3,"errors":[]})"));
  // Two, not three: the last row has an empty tag cell.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_dimensions"), 2);
}

TEST_F(IntakeTest, DuplicateKeysJoinTheirParts) {
  // The duplicate key joins platform, name, text and time with "|": a name
  // and text that join to the same bytes are the same key, as before.
  velmora::testing::TempDir dir;
  const auto path = (dir.path() / "r.csv").string();
  // The first two rows both join to a|b|c and count as one, while the third gives a|b|d. Platform
  // and time are the same for all three.
  std::ofstream(path, std::ios::binary) << "昵称,正文,时间\na|b,c,2024-03-05\na,b|c,2024-03-05\na,b|d,2024-03-05\n";
  Answer a = import(path);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(OJson::parse(a.json), OJson::parse(R"({"imported":2,"skipped":1,"rows":3,"errors":[]})"));
}

TEST_F(IntakeTest, OversizedOrSpecialFilesAreRefused) {
  velmora::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string prefix;
  } cases[] = {{"big.csv", "读 CSV 失败："}, {"big.xlsx", "打不开这个表格（请用平台导出的 .xlsx/.xls）："}};
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    std::ofstream(path, std::ios::binary) << "正文\n好吃\n";
    // One byte over the limit is the smallest size that must be refused. The message has to name
    // both the file and the limit.
    std::filesystem::resize_file(path, kReviewSheetFile.max_bytes + 1);  // sparse: no disk spent
    const std::string m = error_message(import(path.string()));
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
    EXPECT_NE(m.find(path.string()), std::string::npos) << m;
    EXPECT_NE(m.find("超过 64 MB"), std::string::npos) << m;
  }
  const auto fifo = dir.path() / "pipe.csv";
  // Opening a named pipe for reading normally blocks until a writer appears, and there is none
  // here. An import that opened it like a plain file would hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(
      error_message(import(fifo.string())),
      "读 CSV 失败：文件 " + fifo.string() + " 不是一个普通文件（文件夹、命名管道和设备都读不了），请选择一个普通文件");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reviews"), 0);
}

namespace {

using velmora::testing::BridgeChild;
using velmora::testing::read_file;
using velmora::testing::start_call;

}  // namespace

TEST(ReviewImportProcesses, TwoProcessesImportingOneSheetStoreEachRowOnce) {
  velmora::testing::TempDir home;
  const auto csv = home.path() / "reviews.csv";
  constexpr int kRows = 1000;
  {
    std::ofstream out(csv, std::ios::binary);
    out << "平台,昵称,正文,评价时间\n";
    for (int i = 0; i < kRows; ++i) {
      // Every row has its own nickname and text, so the sheet holds no duplicates of its own. Its
      // times are written out because a row that fell back to the current time could get a
      // different key in each process. Hours and minutes are not padded: row 65 reads 17:5.
      out << "美团,顾客" << i << ",第" << i << "单味道不错," << "2024-03-05 " << i % 24 << ":" << i % 60 << "\n";
    }
  }
  // Two bridges on one data folder, each started up (its first answer).
  ASSERT_EQ(
      velmora::testing::run_velmora({"call", "get_config_value", R"({"key":"theme"})"}, "", home.path()).exit_code, 0);
  BridgeChild a(home.path(), home.path() / "a.out");
  BridgeChild b(home.path(), home.path() / "b.out");
  for (BridgeChild* bridge : {&a, &b}) {
    ASSERT_TRUE(bridge->send(R"({"id":0,"cmd":"get_config_value","args":{"key":"theme"}})"));
    ASSERT_EQ(bridge->lines(1, 20s).size(), 1u) << "a bridge did not start";
  }
  // This test holds the write lock while both import the sheet, and lets it
  // go once both wait for it in the busy handler, well within the five
  // seconds they wait. Each import must take the write lock before it reads
  // the stored keys: one that has read them cannot take the lock while
  // another holds it and fails ("database is locked"), and with no lock
  // taken first both would store the rows.
  auto db = Database::open((home.path() / "com.velmora.desktop" / "vlm.db").string());
  ASSERT_TRUE(db);
  // The lock is taken only after both bridges have answered once, so their startup does not have
  // to wait for it.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
  const std::string request = OJson{{"id", 1}, {"cmd", "import_excel"}, {"args", {{"path", csv.string()}}}}.dump();
  ASSERT_TRUE(a.send(request));
  ASSERT_TRUE(b.send(request));
  bool both_wait = false;
  // Polls every 10 ms for at most 3 seconds. The result is checked only after the COMMIT, so the
  // bridges are released even if the wait was never observed.
  for (auto until = std::chrono::steady_clock::now() + 3s; !both_wait && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    both_wait = velmora::testing::main_thread_sleeps(a.pid()) && velmora::testing::main_thread_sleeps(b.pid());
  }
  ASSERT_TRUE(db->exec("COMMIT"));
  EXPECT_TRUE(both_wait) << "the imports were not both seen waiting for the write lock";

  std::uint64_t imported = 0;
  for (BridgeChild* bridge : {&a, &b}) {
    const auto lines = bridge->lines(2, 60s);
    ASSERT_EQ(lines.size(), 2u) << "an import did not answer";
    const OJson answer = OJson::parse(lines[1]);
    ASSERT_TRUE(answer.contains("ok")) << "both imports must succeed: " << lines[1];
    imported += answer["ok"]["imported"].get<std::uint64_t>();
    EXPECT_EQ(answer["ok"]["imported"].get<std::uint64_t>() + answer["ok"]["skipped"].get<std::uint64_t>(), kRows)
        << lines[1];
    EXPECT_EQ(bridge->finish(), 0);
  }
  EXPECT_EQ(imported, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(velmora::testing::query_int(*db, "SELECT COUNT(*) FROM reviews"), kRows);
  // Together with the plain count, this rules out one row stored twice making up for another that
  // was lost.
  EXPECT_EQ(velmora::testing::query_int(*db, "SELECT COUNT(DISTINCT customer_name) FROM reviews"), kRows);
}

// A sanitizer's shadow memory and allocator add far more to the peak than
// this bound allows.
#if !VELMORA_TEST_UNDER_ASAN && !VELMORA_TEST_UNDER_TSAN
TEST(ReviewImportProcesses, OneLargeTextIsNotHeldManyTimesOver) {
  // One 48 MiB text cell: the import keeps the file's bytes as the cell and
  // hands SQLite a view of it. The peak is bounded by a few copies (the
  // cell, SQLite's record and its page cache) plus the process's own base.
  velmora::testing::TempDir home;
  // 48 MiB stays below the import's 64 MB file limit, so the file is accepted.
  constexpr std::size_t kText = std::size_t{48} << 20;
  const auto csv = home.path() / "big.csv";
  {
    std::ofstream out(csv, std::ios::binary);
    out << "正文\n";
    std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kText / chunk.size(); ++i) out << chunk;
    out << "\n";
  }
  ASSERT_EQ(
      velmora::testing::run_velmora({"call", "get_config_value", R"({"key":"theme"})"}, "", home.path()).exit_code, 0);
  const pid_t pid = start_call(home.path(), "import_excel", OJson{{"path", csv.string()}}.dump(),
                               home.path() / "answer.out");
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child. Totals over all children would also take in the
  // earlier call. It returns after the child has ended, so its answer file is complete when read.
  wait4(pid, &status, 0, &usage);
  EXPECT_EQ(read_file(home.path() / "answer.out"), "{\"imported\":1,\"skipped\":0,\"rows\":1,\"errors\":[]}\n");
  // Linux reports ru_maxrss in KiB, so this gives MiB. The bound below is four copies of the 48
  // MiB text plus 48 MiB for the process itself, 240 in all.
  const long peak_mib = usage.ru_maxrss / 1024;
  EXPECT_LT(peak_mib, 4 * 48 + 48) << "peak resident MiB";
}
#endif
