// Provider storage and commands (list, save, delete, test), key protection
// at rest and token usage, through the command handler of an in-process app.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "chat/provider_settings.h"
#include "chat/providers.h"
#include "chat/router.h"
#include "support/fake_chat_server.h"
#include "support/test_env.h"
#include "util/key_protection.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::FakeChatServer;
using velmora::testing::FakeReply;
using velmora::testing::TempDir;
using velmora::testing::TestApp;
using namespace std::chrono_literals;

namespace {

// Builds the argument of save_provider with no "id", so saving it as it stands creates a provider.
// The key defaults to JSON null, meaning none. Tests overwrite single fields of the returned
// object to make their variants.
nlohmann::ordered_json input(const std::string& name, const std::string& base_url,
                             const nlohmann::ordered_json& key = nullptr) {
  return {{"name", name},           {"model_id", "gpt-4o-mini"}, {"api_key", key}, {"base_url", base_url},
          {"priority", 1},          {"modality", "text"},        {"enabled", 1},   {"is_offline", 0},
          {"token_limit_month", 0}, {"rpm_limit", 60},           {"weight", 1}};
}

class ModelCommands : public ::testing::Test {
 protected:
  // The timing is set through a free function, not on the app, so TearDown puts a default-built
  // ChatTiming back for tests that run later in the same process.
  void SetUp() override { set_chat_timing({20ms, 40ms, 3000ms}); }
  void TearDown() override { set_chat_timing(ChatTiming{}); }

  // Saves and returns the new id (fails the test on an error answer).
  std::string save(const nlohmann::ordered_json& in) {
    Answer a = app.call("save_provider", nlohmann::ordered_json{{"input", in}}.dump());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After an error object the string conversion below throws, which also fails the test.
    EXPECT_TRUE(a.ok) << a.json;
    return nlohmann::json::parse(a.json).get<std::string>();
  }
  nlohmann::json list() {
    Answer a = app.call("list_providers");
    EXPECT_TRUE(a.ok) << a.json;
    return nlohmann::json::parse(a.json);
  }
  // The stored api_key column of a provider (none for NULL).
  std::optional<std::string> stored_key(const std::string& id) {
    // The guard holds the database until the function returns, so tests call this helper outside
    // their own locked blocks.
    auto db = app.state().lock();
    auto st = db->prepare("SELECT api_key FROM model_providers WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    // The dereference unwraps the result of the read; what is returned is the inner optional,
    // empty when the column is NULL.
    return *st->opt_text(0);
  }
  std::int64_t used_tokens(const std::string& id) {
    auto db = app.state().lock();
    auto st = db->prepare("SELECT token_used_month FROM model_providers WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return *st->int64(0);
  }
  // The key file sits in the folder of the database file, which lets tests inspect or replace it.
  std::filesystem::path key_file() { return app.db_path().parent_path() / std::string(kKeyFileName); }

  TestApp app;
};

}  // namespace

TEST(KeyMask, Forms) {
  EXPECT_EQ(mask_api_key(""), "");
  EXPECT_EQ(mask_api_key("abc"), "***");
  // Up to eight characters are hidden one star each. From nine on, the first three and last four
  // show around exactly four stars, whatever the length: "abcdefghi" gives "abc", "****", "fghi".
  EXPECT_EQ(mask_api_key("abcdefgh"), "********");
  EXPECT_EQ(mask_api_key("abcdefghi"), "abc****fghi");
  EXPECT_EQ(mask_api_key("sk-1234567890abcdef"), "sk-****cdef");
  // Lengths are counted in characters, not bytes: these nine characters take 27 bytes in UTF-8,
  // and the cut still falls between whole characters.
  EXPECT_EQ(mask_api_key("钥匙一二三四五六七"), "钥匙一****四五六七");
}

TEST(KeyProtection, SealsOpensAndRefusesAnotherFolder) {
  TempDir dir, other;
  // The first call in an empty folder also creates the key file that the later checks in this test
  // look at.
  auto sealed = protect_secret(dir.path(), "sk-secret-value");
  ASSERT_TRUE(sealed) << sealed.error().text_form();
  EXPECT_TRUE(sealed->starts_with(kProtectedMarker));
  EXPECT_EQ(sealed->find("sk-secret"), std::string::npos);
  EXPECT_NE(*protect_secret(dir.path(), "sk-secret-value"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(*unprotect_secret(dir.path(), *sealed), "sk-secret-value");
  // An empty secret is sealed like another one and comes back empty, not as an error.
  EXPECT_EQ(*unprotect_secret(dir.path(), *protect_secret(dir.path(), "")), "");

  // The key file: 32 bytes, owner-only, made once.
  auto path = dir.path() / std::string(kKeyFileName);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits, here read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto before = std::filesystem::last_write_time(path);
  ASSERT_TRUE(protect_secret(dir.path(), "again"));
  // An unchanged write time shows that the second call reused the key. A new key in its place
  // would make values sealed earlier impossible to open.
  EXPECT_EQ(std::filesystem::last_write_time(path), before);

  // An unmarked value is a plain key.
  EXPECT_EQ(*unprotect_secret(other.path(), "sk-plain"), "sk-plain");
  // Another folder (no key file, then a different one) cannot open it.
  auto missing = unprotect_secret(other.path(), *sealed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::DbError);
  // Sealing something here gives the second folder a key of its own, so the next attempt fails on
  // a wrong key and not on a missing one. Both cases answer the same error code.
  ASSERT_TRUE(protect_secret(other.path(), "x"));
  auto wrong = unprotect_secret(other.path(), *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::DbError);
  EXPECT_EQ(wrong.error().message.find("sk-secret"), std::string::npos);
  // A damaged value is refused too.
  std::string tampered = *sealed;
  // The new letter always differs from the old one: 'A' becomes 'B' and anything else becomes 'A'.
  // Length and marker stay as they were.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect_secret(dir.path(), tampered));
  // The marker alone decides that a value is sealed. What follows it must then decode, and a
  // failure is an error, not a fallback to reading the text as a plain key.
  EXPECT_FALSE(unprotect_secret(dir.path(), std::string(kProtectedMarker) + "not base64!"));
}

TEST_F(ModelCommands, SaveListDeleteRoundTrip) {
  EXPECT_EQ(app.call("list_providers").json, "[]");
  // Both providers get the same clock time and the same priority, so the expected text below also
  // fixes the order for a tie: the one saved first is listed first.
  set_clock_for_tests(1700000000);
  std::string keyless = save(input("无钥匙", "https://a.example.com"));
  // The blanks around the key belong to it. They count in the mask, where the first three
  // characters are " sk" and the last four "jkl ", and they come back when the record is loaded.
  std::string keyed = save(input("有钥匙", "https://b.example.com", " sk-abcdefghijkl "));
  // The real clock returns before the first fatal assertion, so a failure further down cannot
  // leave the fixed time behind for other tests.
  set_clock_for_tests(std::nullopt);
  EXPECT_EQ(keyless.size(), 36u);
  EXPECT_NE(keyless, keyed);

  Answer listed = app.call("list_providers");
  ASSERT_TRUE(listed.ok);
  // Comparing the raw text also pins the field order and the number forms: weight goes in as the
  // integer 1 and comes out as 1.0.
  EXPECT_EQ(listed.json,
            "[{\"id\":\"" + keyless +
                "\",\"name\":\"无钥匙\",\"model_id\":\"gpt-4o-mini\",\"api_key\":null,"
                "\"base_url\":\"https://a.example.com\",\"priority\":1,\"modality\":\"text\",\"enabled\":1,"
                "\"is_offline\":0,\"token_limit_month\":0,\"token_used_month\":0,\"rpm_limit\":60,\"weight\":1.0},"
                "{\"id\":\"" +
                keyed +
                "\",\"name\":\"有钥匙\",\"model_id\":\"gpt-4o-mini\",\"api_key\":\" sk****jkl \","
                "\"base_url\":\"https://b.example.com\",\"priority\":1,\"modality\":\"text\",\"enabled\":1,"
                "\"is_offline\":0,\"token_limit_month\":0,\"token_used_month\":0,\"rpm_limit\":60,\"weight\":1.0}]");

  // The column never holds the key in the clear; the record has it exactly.
  auto column = stored_key(keyed);
  ASSERT_TRUE(column);
  EXPECT_TRUE(column->starts_with(kProtectedMarker));
  EXPECT_EQ(column->find("abcdefghijkl"), std::string::npos);
  EXPECT_FALSE(stored_key(keyless));
  {
    // The inner block releases the database before the commands below are called. With false as
    // its second argument load_providers does not limit itself to enabled rows.
    auto db = app.state().lock();
    auto all = load_providers(*db, false);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)[1].api_key, " sk-abcdefghijkl ");
  }
  struct stat st{};
  ASSERT_EQ(stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Deleting an unknown id answers null, exactly like a delete that removed a row.
  EXPECT_EQ(app.call("delete_provider", R"({"id":"no-such-id"})").json, "null");
  ASSERT_EQ(app.call("delete_provider", nlohmann::json{{"id", keyless}}.dump()).json, "null");
  ASSERT_EQ(app.call("delete_provider", nlohmann::json{{"id", keyed}}.dump()).json, "null");
  EXPECT_EQ(app.call("list_providers").json, "[]");
}

TEST_F(ModelCommands, InputChecks) {
  // The cases also fix the order of the checks: name, address, model id, modality. The second has
  // both name and address empty and gets the name message; the fourth has a blank model id and a
  // wrong modality and gets the model id message. U+3000 counts as a blank, and modality must
  // match exactly, with no case folding or trimming.
  struct Case {
    std::string name, base_url, model_id, modality, message;
  } cases[] = {
      {" \u3000 ", "https://a", "m", "text", "给这个 AI 起个名字先"},
      {"", "", "m", "text", "给这个 AI 起个名字先"},
      {"名", "\t", "m", "text", "地址不能为空"},
      {"名", "https://a", " ", "Text", "模型 ID 不能为空"},
      {"名", "https://a", "m", "Text", "类型只能是 text 或 multimodal"},
      {"名", "https://a", "m", "text ", "类型只能是 text 或 multimodal"},
  };
  for (const auto& c : cases) {
    auto in = input(c.name, c.base_url);
    in["model_id"] = c.model_id;
    in["modality"] = c.modality;
    Answer a = app.call("save_provider", nlohmann::ordered_json{{"input", in}}.dump());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, AppError::parse_error(c.message).to_json()) << c.message;
  }
  // None of the refused inputs left a row behind.
  EXPECT_EQ(app.call("list_providers").json, "[]");

  // Blanks around a name are kept.
  save(input("  名字  ", "https://a"));
  // Blanks matter when deciding whether a name is empty, but the name itself is stored untrimmed.
  EXPECT_EQ(list()[0]["name"], "  名字  ");
}

TEST_F(ModelCommands, InputReaderForms) {
  // The input may also be an array, read by position: the name is the second element, is_offline
  // the ninth and weight the twelfth. The checks below pick values that would show a shifted
  // position.
  auto array =
      nlohmann::ordered_json::array({nullptr, "数组", "m", nullptr, "https://a", 3, "multimodal", 0, 1, 500, 0, 2.5});
  Answer ok = app.call("save_provider", nlohmann::ordered_json{{"input", array}}.dump());
  ASSERT_TRUE(ok.ok) << ok.json;
  auto l = list();
  EXPECT_EQ(l[0]["name"], "数组");
  EXPECT_EQ(l[0]["weight"], 2.5);
  EXPECT_EQ(l[0]["is_offline"], 1);

  const std::string prefix = "invalid args `input` for command `save_provider`: ";
  struct Case {
    nlohmann::ordered_json in;
    std::string detail;
  } cases[] = {
      {nlohmann::ordered_json::array({nullptr, "n"}),
       "invalid length 2, expected struct ProviderInput with 12 elements"},
      {"text", "invalid type: string \"text\", expected struct ProviderInput"},
      {[] {
         // A lambda called on the spot lets each table entry be a valid input with a single field
         // spoiled, so the expected detail can come from that field alone.
         auto i = input("n", "u");
         i.erase("name");
         return i;
       }(),
       "missing field `name`"},
      {[] {
         auto i = input("n", "u");
         i["priority"] = 1.5;
         return i;
       }(),
       "invalid type: floating point `1.5`, expected i64"},
      {[] {
         auto i = input("n", "u");
         // This is 2^63, one more than the largest signed 64-bit integer. It is still an integer,
         // so the answer speaks of an invalid value and not of an invalid type.
         i["enabled"] = 9223372036854775808ull;
         return i;
       }(),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {[] {
         auto i = input("n", "u");
         i["api_key"] = 5;
         return i;
       }(),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    Answer a = app.call("save_provider", nlohmann::ordered_json{{"input", c.in}}.dump());
    EXPECT_FALSE(a.ok);
    // Argument errors answer a bare JSON string, unlike the objects with "message" and "retryable"
    // that other failures give.
    EXPECT_EQ(nlohmann::json::parse(a.json).get<std::string>(), prefix + c.detail);
  }
  // The one row is the array input saved at the start; the bad inputs added nothing.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(ModelCommands, UpdateKeepsUsageAndIdRules) {
  std::string id = save(input("甲", "https://a"));
  {
    auto db = app.state().lock();
    // Usage is recorded before the update, so the 321 checked below shows that saving over a
    // provider does not reset its count.
    ASSERT_TRUE(add_token_usage(*db, id, 321));
    // Written straight into the table because it leaves weight NULL and gives no enabled value;
    // the listing is expected to show 1.0 and 0 for them.
    ASSERT_TRUE(db->exec("INSERT INTO model_providers (id,name,model_id,base_url,modality,weight) "
                         "VALUES ('nullw','乙','m','https://b','text',NULL)"));
  }
  auto in = input("甲改", "https://a2");
  in["id"] = id;
  EXPECT_EQ(save(in), id);
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  // The hand-made row comes first although it was inserted second, so the listing does not simply
  // follow insertion order.
  EXPECT_EQ(l[0]["id"], "nullw");
  EXPECT_EQ(l[0]["weight"], 1.0);
  EXPECT_EQ(l[0]["enabled"], 0);
  EXPECT_EQ(l[1]["name"], "甲改");
  EXPECT_EQ(l[1]["token_used_month"], 321);

  // An id of "" creates; an unknown id answers itself and changes nothing.
  in["id"] = "";
  EXPECT_NE(save(in), "");
  in["id"] = "gone";
  EXPECT_EQ(save(in), "gone");
  // Three rows: the updated one, the hand-made one and the one created by the empty id. Saving
  // "gone" added no row.
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(ModelCommands, MaskedKeyKeepsTheStoredKey) {
  std::string id = save(input("甲", "https://a", "sk-original-key-123"));
  auto before = stored_key(id);
  auto record = list()[0];
  EXPECT_EQ(record["api_key"], "sk-****-123");

  // Sending back the listed record keeps the key, column and all.
  nlohmann::ordered_json back = input("甲", "https://a", record["api_key"]);
  back["id"] = id;
  save(back);
  // Sealing uses a fresh nonce, so sealing the same key again would give a different text. Equal
  // columns therefore prove that the stored value was left alone, not merely that the key is the
  // same.
  EXPECT_EQ(stored_key(id), before);

  // A new key replaces it; null removes it.
  back["api_key"] = "sk-new-key-456789";
  save(back);
  EXPECT_EQ(list()[0]["api_key"], "sk-****6789");
  back["api_key"] = nullptr;
  save(back);
  // A null key clears the column to NULL, whereas sending the mask back keeps what is stored.
  EXPECT_FALSE(stored_key(id));
  EXPECT_TRUE(list()[0]["api_key"].is_null());
}

TEST_F(ModelCommands, PlainStoredKeyIsReadAndProtectedAtNextSave) {
  {
    // Inserted by hand because saving would seal the key; this row holds it without the marker.
    // The block frees the database before list() needs it.
    auto db = app.state().lock();
    ASSERT_TRUE(db->exec("INSERT INTO model_providers (id,name,model_id,api_key,base_url,modality,enabled) "
                         "VALUES ('old','旧','m','sk-legacy-plain-1','https://a','text',1)"));
  }
  EXPECT_EQ(list()[0]["api_key"], "sk-****in-1");
  auto in = input("旧", "https://a", "sk-****in-1");
  in["id"] = "old";
  // Sending the mask keeps the key here too, but the column does change: the plain value is sealed
  // on the way.
  save(in);
  auto column = stored_key("old");
  ASSERT_TRUE(column);
  EXPECT_TRUE(column->starts_with(kProtectedMarker));
  auto db = app.state().lock();
  // The row was inserted with enabled 1, so it passes the enabled-only load. The lock above is
  // held to the end of the test, and no command runs after it.
  EXPECT_EQ((*load_providers(*db, true))[0].api_key, "sk-legacy-plain-1");
}

TEST_F(ModelCommands, KeyThatCannotBeOpenedListsAsNullAndFailsTheCall) {
  FakeChatServer server;
  std::string id = save(input("甲", server.base_url(), "sk-from-another-account"));
  std::string other = save(input("乙", server.base_url()));
  // Another account's key file: same name, different key.
  std::filesystem::remove(key_file());
  {
    std::ofstream f(key_file(), std::ios::binary);
    // The length is the 32 bytes of a real key file, so opening fails because of the key's
    // content, not its size. The running app must read the file again for this to take effect.
    f << std::string(32, 'x');
  }
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  // An unreadable key costs only its own field in the listing; both rows are still returned.
  EXPECT_TRUE(l[0]["api_key"].is_null());
  EXPECT_EQ(l[1]["id"], other);

  Answer a = app.call("test_provider", nlohmann::json{{"id", id}}.dump());
  EXPECT_FALSE(a.ok);
  auto err = nlohmann::json::parse(a.json);
  EXPECT_FALSE(err["retryable"].get<bool>());
  EXPECT_TRUE(err["message"].get<std::string>().starts_with("解开 API Key 失败")) << a.json;
  // The call fails while opening the key, before anything goes out to the provider.
  EXPECT_TRUE(server.requests().empty());

  // Entering the key again mends it.
  auto in = input("甲", server.base_url(), "sk-entered-again-1");
  in["id"] = id;
  save(in);
  // No reply was queued, so this relies on the fake server giving an unqueued request a usable
  // answer.
  EXPECT_EQ(app.call("test_provider", nlohmann::json{{"id", id}}.dump()).json, "true");
}

TEST_F(ModelCommands, TestProvider) {
  FakeChatServer server;
  server.enqueue(FakeReply::completion("好的 ok", "stop", 15));
  std::string id = save(input("甲", server.base_url() + "/v1", "sk-test-key-0001"));
  Answer a = app.call("test_provider", nlohmann::json{{"id", id}}.dump());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "true");
  // The reply reports 15 tokens, yet the count stays 0: a test call is not charged to the
  // provider.
  EXPECT_EQ(used_tokens(id), 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-key-0001");
  // The exact text pins field order and number forms. The long top_p is the float 0.9 widened to
  // double, so computing it in double would change the body.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"你是测试助手，只回复 ok 两个字。"},)"
            R"({"role":"user","content":"ping"}],"temperature":0.0,"max_tokens":8,"top_p":0.8999999761581421,)"
            R"("stream":false})");

  // A reasoning model cut off at 8 tokens fails with its finish reason.
  server.enqueue(FakeReply::completion("", "length", 8));
  Answer cut = app.call("test_provider", nlohmann::json{{"id", id}}.dump());
  EXPECT_FALSE(cut.ok);
  EXPECT_NE(cut.json.find("结束原因：length"), std::string::npos);

  // Not found (a trailing blank included).
  for (std::string bad : {id + " ", std::string("nope")}) {
    Answer nf = app.call("test_provider", nlohmann::json{{"id", bad}}.dump());
    EXPECT_EQ(nf.json, AppError::parse_error("没找到这个 AI 配置").to_json());
  }

  // A disabled provider answers the no-provider message.
  auto in = input("甲", server.base_url(), "sk-test-key-0001");
  in["id"] = id;
  in["enabled"] = 0;
  save(in);
  Answer off = app.call("test_provider", nlohmann::json{{"id", id}}.dump());
  EXPECT_EQ(off.json, R"({"message":"还没接好能写回复的 AI，先去【设置】里填一下钥匙","retryable":false})");
  // Two requests are the successful test and the cut-off one. The unknown ids and the disabled
  // provider were answered without a call.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ModelCommands, UsageAddedAfterARoutedCall) {
  FakeChatServer server;
  server.enqueue(FakeReply::completion("回复", "stop", 37));
  std::string id = save(input("甲", server.base_url()));
  // A second, disabled provider makes the size check below meaningful: the enabled-only load must
  // return one of two rows.
  auto off = input("停用", server.base_url());
  off["enabled"] = 0;
  save(off);
  ChatRequest req;
  req.system_prompt = "s";
  req.user_text = "u";
  req.route_mode = "ordered_fallback";
  {
    auto db = app.state().lock();
    auto enabled = load_providers(*db, true);
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->size(), 1u);
    // The list moves into the request, so route_chat can run after the block has released the
    // database.
    req.providers = std::move(*enabled);
  }
  auto answer = route_chat(req);
  ASSERT_TRUE(answer) << answer.error().text_form();
  // Set after the save and the routed call, so the time found in updated_at can only come from
  // add_token_usage.
  set_clock_for_tests(1800000000);
  {
    auto db = app.state().lock();
    ASSERT_TRUE(add_token_usage(*db, answer->provider_id, answer->total_tokens));
    // Adding usage to an unknown id succeeds and does not disturb the 37 read below.
    ASSERT_TRUE(add_token_usage(*db, "gone", 5));
    auto st = db->prepare("SELECT token_used_month, updated_at FROM model_providers WHERE id = ?1");
    st->bind(1, id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->int64(0), 37);
    EXPECT_EQ(*st->int64(1), 1800000000);
  }
  set_clock_for_tests(std::nullopt);
}

TEST_F(ModelCommands, LoadRefusesAColumnOfTheWrongClass) {
  {
    auto db = app.state().lock();
    // The database accepts the text 'high' as a priority, so the mismatch shows up only on
    // loading. Unlike an unreadable key, it fails the whole listing.
    ASSERT_TRUE(db->exec("INSERT INTO model_providers (id,name,model_id,base_url,modality,priority) "
                         "VALUES ('bad','x','m','https://a','text','high')"));
  }
  Answer a = app.call("list_providers");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(nlohmann::json::parse(a.json)["retryable"], false);
}
