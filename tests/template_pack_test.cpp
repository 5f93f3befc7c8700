// Head-office template packs: reading (plain and sealed) and importing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/sealed_pack.h"
#include "store/template_pack.h"
#include "support/answers.h"
#include "support/review_rows.h"
#include "support/test_env.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

const std::string kPack = R"({"schema_version":3,"pkg_type":"hq_tpl","templates":[)"
                          R"({"id":"hq-1","kind":"好","value":"感谢亲的好评！"},)"
                          R"({"id":" hq-2\u3000","kind":"差","value":" 抱歉给您添麻烦了 "},)"
                          R"({"id":"hq-3"},)"
                          R"({"id":"\u3000 ","kind":"中","value":"不会写入"},)"
                          R"(["hq-4","中"]]})";

std::string bytes_text(const PackBytes& b) { return std::string(b.begin(), b.end()); }

class TemplatePack : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, so the file is complete when
  // the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    auto path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The arguments are built as JSON so that any character in the path gets escaped properly.
  Answer import(TestApp& a, const std::string& path) {
    return a.call("import_template_pack", nlohmann::json({{"filePath", path}}).dump());
  }

  TempDir dir;
  TestApp app;
};

TEST_F(TemplatePack, PlainAndSealedPacksImportTheSame) {
  // Names are "kind:id" with the id as the pack spells it, blanks included; only the stored id is
  // trimmed. A missing kind leaves nothing before the colon.
  const std::string expected_answer = R"({"count":4,"names":["好:hq-1","差: hq-2　",":hq-3","中:hq-4"]})";
  Answer plain = import(app, write("plain.json", kPack));
  ASSERT_TRUE(plain.ok) << plain.json;
  EXPECT_EQ(plain.json, expected_answer);

  // A second App with its own store, so the sealed import does not merely replace what the plain
  // one wrote.
  TestApp other;
  Answer sealed = import(other, write("sealed.vlmtpl", bytes_text(seal_pack(pack_bytes_of(kPack)))));
  ASSERT_TRUE(sealed.ok) << sealed.json;
  EXPECT_EQ(sealed.json, expected_answer);

  // The expected list goes by kind in code point order: empty, 中, 好, 差.
  const std::string list = app.call("list_store_templates").json;
  EXPECT_EQ(list, other.call("list_store_templates").json);
  // Stored with trimmed ids, kind and value exactly as in the pack, all locked.
  EXPECT_EQ(list, R"([{"id":"hq-3","kind":"","value":"","locked":1},{"id":"hq-4","kind":"中","value":"","locked":1},)"
                  R"({"id":"hq-1","kind":"好","value":"感谢亲的好评！","locked":1},)"
                  R"({"id":"hq-2","kind":"差","value":" 抱歉给您添麻烦了 ","locked":1}])");
  EXPECT_EQ(error_message(app.call("delete_store_template", R"({"id":"hq-1"})")),
            "总部下发的模板不可删除，仅可微调内容");
}

TEST_F(TemplatePack, DamagedSealedPackChangesNothing) {
  // One template is stored first, so that the unchanged list at the end shows that no failed
  // import wrote or removed anything.
  ASSERT_TRUE(import(app, write("first.json", R"({"templates":[{"id":"keep","kind":"好","value":"原文"}]})")).ok);
  PackBytes sealed = seal_pack(pack_bytes_of(kPack));
  // One flipped bit in each region must be noticed. Byte 7 is the first after the seven-byte mark
  // VAZOVE1; the mark stays whole, so the file is still taken for a sealed pack.
  for (std::size_t at : {std::size_t{7}, std::size_t{30}, sealed.size() - 1}) {  // nonce, tag, ciphertext
    PackBytes bad = sealed;
    bad[at] ^= 0x01;
    Answer a = import(app, write("bad.vlmtpl", bytes_text(bad)));
    EXPECT_EQ(error_message(a), "加密包校验失败（密钥不匹配或包被篡改）") << at;
  }
  // 20 bytes after the mark are too few for a sealed pack and get an error of their own; the 60
  // bytes further down are enough, so that pack fails the signature check instead.
  EXPECT_EQ(error_message(import(app, write("short.vlmtpl", "VAZOVE1" + std::string(20, 'x')))),
            "加密包长度不足，可能不是本系统产出的包");
  EXPECT_EQ(app.call("list_store_templates").json, R"([{"id":"keep","kind":"好","value":"原文","locked":1}])");

  // Calls the reader directly, since the command's answer is compared by its message and this
  // checks the error code.
  auto r = read_template_pack(pack_bytes_of("VAZOVE1" + std::string(60, 'x')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::BadSignature);
}

TEST_F(TemplatePack, UnreadableDocumentsAreParseErrors) {
  // Each document breaks one rule of a strict reader. Doubled members are refused at pack and
  // template level, anything after the closing brace is an error, and schema_version must be an
  // unsigned 32-bit integer: 4294967296 is one too many, and neither 1.0 nor "1" counts as an
  // integer. Array forms fail when elements are missing or left over.
  const char* const documents[] = {
      "",
      "\xEF\xBB\xBF{\"templates\":[]}",              // byte-order mark
      R"({"schema_version":1})",                     // no templates
      R"({"templates":[{"kind":"好"}]})",            // template without id
      R"({"templates":[{"id":"a","kind":null}]})",   // kind of the wrong type
      R"({"templates":[{"id":"a"}],"templates":[]})",  // a member twice
      R"({"templates":[{"id":"a","id":"b"}]})",
      R"({"schema_version":-1,"templates":[]})",
      R"({"schema_version":1.0,"templates":[]})",
      R"({"schema_version":4294967296,"templates":[]})",
      R"({"schema_version":"1","templates":[]})",
      R"({"templates":[]} x)",
      R"({"templates":[]}{})",
      "{\"templates\":[{\"id\":\"a\xff\"}]}",       // not UTF-8 inside a text
      R"({"templates":{}})",
      R"([1,"t"])",                                  // array form without templates
      R"([1,"t",[],4])",
      R"({"templates":[[]]})",
      R"({"templates":[["a","b","c","d"]]})",
      R"("templates")",
  };
  for (const char* doc : documents) {
    auto r = read_template_pack(pack_bytes_of(doc));
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_EQ(r.error().code, ErrorCode::ParseError) << doc;
    // rfind from position 0 is a starts-with test; the size check after it makes sure that some
    // detail follows the prefix.
    EXPECT_EQ(r.error().message.rfind("话术包内容解析失败：", 0), 0u) << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string("话术包内容解析失败：").size()) << doc;
  }
  // The whole message is compared here: it names the type found and the structure expected, which
  // differs between the pack itself and one of its templates.
  EXPECT_EQ(read_template_pack(pack_bytes_of(R"("x")")).error().message,
            "话术包内容解析失败：invalid type: string \"x\", expected struct HqTplPack");
  EXPECT_EQ(read_template_pack(pack_bytes_of(R"({"templates":[5]})")).error().message,
            "话术包内容解析失败：invalid type: integer `5`, expected struct HqTplIn");
  // The same failure through the command: the reader's message reaches the caller and the store
  // stays empty.
  EXPECT_EQ(error_message(import(app, write("empty.json", ""))).rfind("话术包内容解析失败：", 0), 0u);
  EXPECT_EQ(app.call("list_store_templates").json, "[]");
}

TEST_F(TemplatePack, AcceptedForms) {
  // White space around the document, packs and templates written as arrays, and unknown members at
  // both levels are all accepted, and each document yields the same single template.
  const char* const documents[] = {
      " \t\r\n{\"templates\":[[\"a\",\"好\",\"v\"]]}\n ",
      R"([4294967295,"任意",[{"id":"a","kind":"好","value":"v","note":"ignored"}]])",
      R"({"schema_version":0,"pkg_type":"","templates":[["a","好","v"]],"other":{"x":1}})",
  };
  for (const char* doc : documents) {
    auto r = read_template_pack(pack_bytes_of(doc));
    // The message operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(r.has_value()) << doc << " " << r.error().message;
    ASSERT_EQ(r->templates.size(), 1u);
    EXPECT_EQ(r->templates[0].id, "a");
    EXPECT_EQ(r->templates[0].kind, "好");
    EXPECT_EQ(r->templates[0].value, "v");
  }
  // 4294967295 is the largest version that fits, the counterpart of the refused 4294967296 above.
  EXPECT_EQ(read_template_pack(pack_bytes_of(R"([4294967295,"t",[]])")).value().schema_version, 4294967295u);
  // A pack with an empty list is valid and imports nothing, unlike one without the list.
  Answer empty = import(app, write("empty.json", R"({"templates":[]})"));
  EXPECT_EQ(empty.json, R"({"count":0,"names":[]})");
}

TEST_F(TemplatePack, PackReplacesButNeverLocksOrDeletes) {
  // Templates saved by this command start unlocked, in contrast to those a pack creates.
  ASSERT_TRUE(app.call("save_store_template", R"({"input":{"id":"local","kind":"好","value":"本店原文"}})").ok);
  ASSERT_TRUE(app.call("save_store_template", R"({"input":{"id":"other","kind":"","value":"不在包里"}})").ok);
  // The pack names the same id twice. Both entries are counted and named in the answer, though
  // they end up in one stored row.
  Answer a = import(app, write("p.json", R"({"templates":[{"id":"local","kind":"差","value":"总部一"},)"
                                         R"({"id":"local","kind":"中","value":"总部二"}]})"));
  EXPECT_EQ(a.json, R"({"count":2,"names":["差:local","中:local"]})");
  // The later one wins; the local template stays local and deletable.
  EXPECT_EQ(
      app.call("list_store_templates").json,
      R"([{"id":"other","kind":"","value":"不在包里","locked":0},{"id":"local","kind":"中","value":"总部二","locked":0}])");
  // Being replaced by a pack did not lock the template, so deleting it still works.
  EXPECT_TRUE(app.call("delete_store_template", R"({"id":"local"})").ok);
}

TEST_F(TemplatePack, UnreadableFileNamesThePath) {
  const std::string path = (dir.path() / "没有这个文件.json").string();
  // The message carries the path and the system's own error text; number 2 is ENOENT.
  EXPECT_EQ(error_message(import(app, path)), "读取文件失败（" + path + "）：No such file or directory (os error 2)");
  // A folder given as the file must fail as well; only the part up to the path is compared, not
  // the system's reason after it.
  EXPECT_EQ(error_message(import(app, dir.path().string())).rfind("读取文件失败（" + dir.path().string() + "）：", 0),
            0u);
}

}  // namespace
