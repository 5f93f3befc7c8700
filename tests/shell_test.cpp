// The Linux shell, driven through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "chat/call_loop.h"
#include "support/chat_test.h"
#include "support/child_exec.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/json_lines.h"
#include "support/test_env.h"
#include "support/under_sanitizer.h"

using velmora::testing::BadLine;
using velmora::testing::json_lines;
using velmora::testing::provider_input;
using velmora::testing::read_file;
using velmora::testing::run_velmora;
using velmora::testing::TempDir;

namespace {
const char* kDataDir = "com.velmora.desktop";
}  // namespace

// Call mode runs one command per process: the answer is one line of JSON on standard output, and
// the exit code is 0 for success and 1 for an error. The first call also has to create the data
// folder and the database, since the home starts empty.
TEST(Shell, CallModeOnEmptyDataHome) {
  TempDir home;
  auto r = run_velmora({"call", "get_config_value", R"({"key":"length_overrides"})"}, "", home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\"\"\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / kDataDir / "vlm.db"));

  auto refused = run_velmora({"call", "set_config_value", R"({"key":"theme","value":"dark"})"}, "", home.path());
  EXPECT_EQ(refused.exit_code, 1);
  // A refusal arrives as an object with a message and a retryable flag, while an unknown command
  // below gives a bare JSON string. Callers have to cope with both shapes.
  EXPECT_EQ(refused.out, "{\"message\":\"这个设置项不能改哦\",\"retryable\":false}\n");

  auto unknown = run_velmora({"call", "no_such_command"}, "", home.path());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "\"Command no_such_command not found\"\n");

  // The arguments are cut off in the middle of an array, so they are not JSON; this must end as an
  // ordinary failed call with exit code 1.
  auto bad_args = run_velmora({"call", "get_config_value", "[1"}, "", home.path());
  EXPECT_EQ(bad_args.exit_code, 1);
}

TEST(Shell, BridgeAnswersEveryRequestWithItsId) {
  TempDir home;
  std::string input;
  for (int i = 1; i <= 10; ++i)
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_config_value","args":{"key":"k)" + std::to_string(i) +
             "\"}}\n";
  auto r = run_velmora({}, input, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto answers = json_lines(r.out);
  // Ten answers with ten different ids mean that no request was answered twice or dropped. The
  // order of the answers is left open here.
  ASSERT_EQ(answers.size(), 10u);
  std::set<int> ids;
  for (const auto& a : answers) {
    ids.insert(a["id"].get<int>());
    // Keys k1 to k10 were never set, and an unset key reads as an empty string instead of an
    // error.
    EXPECT_EQ(a["ok"], "");
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_NE(r.err.find("2.0.0"), std::string::npos);
  EXPECT_NE(r.err.find(kDataDir), std::string::npos);
}

TEST(Shell, BridgeSurvivesBadInput) {
  TempDir home;
  std::string input =
      "not json\n"
      "[1,2]\n"
      "{\"id\":1}\n"
      "{\"id\":2,\"cmd\":\"get_config_value\",\"args\":[\"key\"]}\n"
      "{\"id\":3,\"cmd\":\"set_config_value\",\"args\":{\"key\":\"route_mode\",\"value\":\"weighted\"}}\n"
      "{\"id\":4,\"cmd\":\"get_config_value \",\"args\":{}}\n"
      "{\"id\":5,\"cmd\":\"set_config_value\",\"args\":{\"key\":\"default_tone\"}}\n"
      "{\"id\":6,\"cmd\":\"get_config_value\",\"bytes\":\"AAEC\"}\n"
      "{\"id\":7,\"cmd\":\"plugin:dialog|open\",\"args\":{}}\n"
      "{\"id\":\"last\",\"cmd\":\"get_config_value\",\"args\":{\"key\":\"schema_version\"}}\n";
  // Each of the ten lines gets one answer, and the checks below index the answers in input order.
  // Two lines without an id come first, so the request with id n sits at index n + 1: id 3 is
  // a[4].
  auto r = run_velmora({}, input, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto a = json_lines(r.out);
  ASSERT_EQ(a.size(), 10u) << r.out;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) EXPECT_TRUE(a[i].contains("error")) << a[i].dump();
  // A line that cannot be parsed has no id to echo, so its answer carries null.
  EXPECT_TRUE(a[0]["id"].is_null());
  EXPECT_EQ(a[4]["error"], nlohmann::json::parse(R"({"message":"这个设置项不能改哦","retryable":false})"));
  // The command name is matched exactly, trailing space included; the space shows up as the double
  // blank in the message.
  EXPECT_EQ(a[5]["error"], "Command get_config_value  not found");
  EXPECT_EQ(a[6]["error"],
            "invalid args `value` for command `set_config_value`: command set_config_value missing required key value");
  EXPECT_NE(a[7]["error"].get<std::string>().find("bytes payload"), std::string::npos);
  EXPECT_EQ(a[9]["id"], "last");
  // The last line is a valid request, which proves that the bridge still works after nine
  // failures.
  EXPECT_TRUE(a[9].contains("ok"));
}

TEST(Shell, RepeatedMembersAreRefusedWhereTheyAreRead) {
  TempDir home;
  std::string input =
      "{\"id\":1,\"cmd\":\"set_config_value\",\"args\":{\"key\":\"default_tone\",\"value\":\"a\",\"value\":\"b\"}}\n"
      "{\"id\":2,\"cmd\":\"get_config_value\",\"cmd\":\"set_config_value\",\"args\":{\"key\":\"k\"}}\n"
      "{\"id\":3,\"cmd\":\"get_config_value\",\"args\":{\"key\":\"k\",\"x\":1,\"x\":2},\"y\":0,\"y\":1}\n";
  auto r = run_velmora({}, input, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto a = json_lines(r.out);
  ASSERT_EQ(a.size(), 3u) << r.out;
  // The repeated member lies inside the arguments, so the command's own argument reader reports
  // it, naming the command.
  EXPECT_EQ(a[0]["error"], "invalid args `value` for command `set_config_value`: duplicate field `value`");
  // Here the repeated member belongs to the request itself. The id can still be read, so the error
  // reaches the right caller instead of going out with a null id.
  EXPECT_EQ(a[1]["id"], 2);
  EXPECT_EQ(a[1]["error"], "request is not valid: duplicate field `cmd`");
  EXPECT_EQ(a[2]["ok"], "") << "members nobody reads are ignored";

  // Call mode gives the same text for the same arguments, so both ways in must share this rule.
  auto call = run_velmora({"call", "set_config_value", R"({"key":"default_tone","value":"a","value":"b"})"}, "",
                          home.path());
  EXPECT_EQ(call.exit_code, 1);
  EXPECT_EQ(call.out, "\"invalid args `value` for command `set_config_value`: duplicate field `value`\"\n");
}

TEST(Shell, DatabaseThatIsATextFileIsFatal) {
  TempDir home;
  // The folder has to exist before the first run, so that the text file can be planted where the
  // database is expected.
  std::filesystem::create_directories(home.path() / kDataDir);
  std::ofstream(home.path() / kDataDir / "vlm.db") << "this is not a database, just some text\n";
  auto r = run_velmora({}, "", home.path());
  EXPECT_NE(r.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the tag
  // must be the first thing on standard error.
  EXPECT_EQ(r.err.rfind("[DbError] ", 0), 0u) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(Shell, FileWhereTheDataFolderBelongsIsFatal) {
  TempDir home;
  // A regular file takes the folder's name, so the folder cannot be created. The failure is tagged
  // as an I/O error, not as a database error.
  std::ofstream(home.path() / kDataDir) << "x";
  auto r = run_velmora({"call", "get_config_value", R"({"key":"theme"})"}, "", home.path());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("[IoError] ", 0), 0u) << r.err;
}

namespace {
// A bridge process with a pipe on its standard input. Its standard output
// goes to the file `out_path`, or with `output_pipe` to a pipe read from
// `stdout_fd`. With `open_files`, that is its open-file limit.
struct BridgeProcess {
  // Stays -1 when a pipe or the fork fails, so callers must check for a positive value before they
  // write or send a signal. kill with -1 would address every process it may signal.
  pid_t pid = -1;
  // Owned by the caller. Closing it is the bridge's end of input, so it has to stay open for as
  // long as a test needs the bridge to keep running.
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::filesystem::path out_path;
};

// Creates the pipes, forks, rewires the child's standard streams and replaces the child with the
// program. The parent gets back the pid and the pipe ends it uses; the caller closes those and
// waits for the child.
BridgeProcess start_bridge(const std::filesystem::path& data_home, bool output_pipe = false,
                           std::optional<rlimit> open_files = std::nullopt) {
  BridgeProcess p;
  p.out_path = data_home / ".bridge-out";
  int fds[2];
  int out_fds[2] = {-1, -1};
  if (pipe(fds) != 0 || (output_pipe && pipe(out_fds) != 0)) return p;
  // Prepared before the fork so that little is left for the child to do. In a process with several
  // threads, an allocation between fork and exec can hang on a lock whose owner does not exist in
  // the child.
  const velmora::testing::VelmoraExec program({}, data_home);
  p.pid = fork();
  if (p.pid == 0) {
    dup2(fds[0], 0);
    // If the child kept this copy of the write end, the bridge would hold its own input open and
    // never see it end.
    close(fds[1]);
    if (output_pipe) {
      dup2(out_fds[1], 1);
      close(out_fds[0]);
    } else {
      int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
    }
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    // Set last, after the child's own files are open, and only in the child; resource limits
    // survive exec. Exit code 126 marks a failure here, so it is not mistaken for the bridge's own
    // result.
    if (open_files && setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(126);
    program.exec();
  }
  close(fds[0]);
  p.stdin_fd = fds[1];
  if (output_pipe) {
    // The parent must drop its copy of the write end, or reading stdout_fd would never reach end
    // of file after the bridge exits.
    close(out_fds[1]);
    p.stdout_fd = out_fds[0];
  }
  return p;
}

// Waits up to `limit` for the child; returns its exit code, or -1 when it is still running.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}
}  // namespace

TEST(Shell, TerminationInterruptsARunningChatCall) {
  TempDir home;
  velmora::testing::FakeChatServer server;
  velmora::testing::FakeReply slow = velmora::testing::FakeReply::completion("ok");
  // Three times as long as the 20 seconds allowed for the exit below, so a bridge that waited for
  // the reply would fail the test.
  slow.delay = std::chrono::seconds(60);
  server.set_default(slow);

  auto input = provider_input({.name = "慢", .model_id = "m", .base_url = server.base_url(), .rpm_limit = 0});
  // A separate process saves the provider. The bridge started later finds it because both use the
  // same data home.
  auto saved = run_velmora({"call", "save_provider", nlohmann::ordered_json{{"input", input}}.dump()}, "", home.path());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  // The output is the id as a JSON string; parsing removes the quotes before the id is put into
  // the next request.
  std::string id = nlohmann::json::parse(saved.out).get<std::string>();

  BridgeProcess p = start_bridge(home.path());
  ASSERT_GT(p.pid, 0);
  std::string req = R"({"id":1,"cmd":"test_provider","args":{"id":")" + id + "\"}}\n";
  ASSERT_EQ(write(p.stdin_fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Waits up to 10 seconds (500 times 20 ms) until the call has reached the server. A signal sent
  // earlier could arrive before there is a call to interrupt.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(server.requests().empty());

  kill(p.pid, SIGTERM);
  int code = wait_exit(p.pid, std::chrono::seconds(20));
  // Closed only after the wait, so that end of input cannot be what made the bridge exit.
  close(p.stdin_fd);
  if (code == -1) kill(p.pid, SIGKILL);
  // 128 + 15 = 143 as a normal exit code. Death by the signal's default action would come back
  // from wait_exit as -2, so the bridge has to handle the signal itself.
  EXPECT_EQ(code, 128 + SIGTERM);
  std::ifstream out(p.out_path);
  std::string line;
  // The interrupted request still gets its answer, an error under its own id, before the process
  // ends.
  ASSERT_TRUE(std::getline(out, line));
  auto answer = nlohmann::json::parse(line);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_TRUE(answer.contains("error")) << line;
}

// A reader that stopped reading leaves the bridge blocked inside a write of
// an answer, holding the output's lock; SIGTERM still ends it soon.
TEST(Shell, TerminationEndsABridgeWhoseReaderStoppedReading) {
  if (VELMORA_TEST_UNDER_TSAN) {
    // ThreadSanitizer's _exit flushes standard output first, so there the
    // process waits for the very lock this test holds it on.
    GTEST_SKIP() << "_exit flushes standard output under ThreadSanitizer";
  }
  TempDir home;
  BridgeProcess p = start_bridge(home.path(), /*output_pipe=*/true);
  ASSERT_GT(p.pid, 0);
  // The answer echoes the id: twice the pipe's capacity, so the writer
  // blocks with half of it unwritten.
  const int capacity = fcntl(p.stdout_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // With a pipe of 65536 bytes the id has 131072 characters. It travels in both directions: this
  // write can finish only if the bridge reads its input, and the echoed id then fills the output
  // pipe.
  std::string req = R"({"id":")" + std::string(2 * static_cast<std::size_t>(capacity), 'x') +
                    R"(","cmd":"no_such_command"})" + "\n";
  ASSERT_EQ(write(p.stdin_fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  int queued = 0;
  for (int i = 0; i < 1000 && queued < capacity; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // FIONREAD counts the waiting bytes without taking them. Reading even a few would make room
    // and could let the blocked writer go on.
    ASSERT_EQ(ioctl(p.stdout_fd, FIONREAD, &queued), 0);
  }
  // Only a full pipe shows that the writer is stuck, so the signal is not sent before this holds.
  ASSERT_EQ(queued, capacity) << "the answer never filled the pipe";

  const auto signalled = std::chrono::steady_clock::now();
  kill(p.pid, SIGTERM);
  int code = wait_exit(p.pid, std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (code == -1) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
  }
  close(p.stdin_fd);
  // Closed after the wait. Without a reader the blocked write would fail at once, and the bridge
  // would no longer be stuck as the test needs it.
  close(p.stdout_fd);
  EXPECT_EQ(code, 128 + SIGTERM) << "still running "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms after SIGTERM";
}

TEST(Shell, BridgeStreamsTaskEventsAndWaitsForTasksAtEndOfInput) {
  TempDir home;
  velmora::testing::FakeChatServer server;
  velmora::testing::FakeReply slow = velmora::testing::FakeReply::completion(
      "您说店员态度很凶，还不耐烦、爱答不理，催了也没人管，这份服务确实没做好，真对不住。"
      "今天已经和店员一起把接待的规矩重新过了一遍。下次下单免配送费，咱给您补上这份心意。");
  slow.delay = std::chrono::milliseconds(300);  // the input ends while the task is still running
  server.set_default(slow);

  auto provider = provider_input({.model_id = "m", .base_url = server.base_url(), .rpm_limit = 0});
  ASSERT_EQ(run_velmora({"call", "save_provider", nlohmann::ordered_json{{"input", provider}}.dump()}, "", home.path())
                .exit_code,
            0);

  std::string input = R"({"id":"g","cmd":"generate_single","args":{"input":{"raw_text":"态度很凶","stars":1}}})"
                      "\n"
                      R"({"id":"c","cmd":"get_config_value","args":{"key":"schema_version"}})"
                      "\n";
  // The input holds both requests and then ends. The bridge must finish the running task, write
  // its answer and only then exit with 0.
  auto r = run_velmora({}, input, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // The main-thread command does not wait for the task; the task's progress
  // event comes before its own answer, which is the last line.
  std::size_t config_answer = lines.size(), event = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Events have no id and fall back to an empty string. Both ids in this test are strings on
    // purpose: value() with a string default throws when the member is a number.
    if (lines[i].value("id", "") == "c") config_answer = i;
    if (lines[i].value("event", "") == "generate_progress" && event == lines.size()) event = i;
  }
  EXPECT_LT(config_answer, lines.size() - 1);
  ASSERT_LT(event, lines.size() - 1);
  EXPECT_EQ(lines[event]["payload"]["status"], "generating");
  EXPECT_EQ(lines.back()["id"], "g");
  ASSERT_TRUE(lines.back().contains("ok")) << lines.back().dump();
  EXPECT_EQ(lines.back()["ok"]["main_type"], "差");
  EXPECT_EQ(lines.back()["ok"]["stars"], 1.0);

  // A new process reads the review back, so the task's result was stored in the database and not
  // just printed.
  auto listed = run_velmora({"call", "list_reviews", "{}"}, "", home.path());
  ASSERT_EQ(listed.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 1u);
}

// Sixteen tasks whose chat calls the server holds do not keep a seventeenth
// from making its own call and answering first.
TEST(Shell, QuickTaskAnswersWhileManyChatCallsAreHeld) {
  constexpr int kHeld = 16;
  TempDir home;
  velmora::testing::FakeChatServer server(kHeld + 8);
  velmora::testing::FakeReply held = velmora::testing::FakeReply::completion("ok");
  held.delay = std::chrono::seconds(120);
  for (int i = 0; i < kHeld; ++i) server.enqueue(held);  // then the default: "ok" at once

  auto input = provider_input({.model_id = "m", .base_url = server.base_url(), .rpm_limit = 0});
  auto saved = run_velmora({"call", "save_provider", nlohmann::ordered_json{{"input", input}}.dump()}, "", home.path());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  std::string id = nlohmann::json::parse(saved.out).get<std::string>();

  BridgeProcess p = start_bridge(home.path());
  ASSERT_GT(p.pid, 0);
  std::string requests;
  for (int i = 0; i < kHeld; ++i) {
    // Alternates two commands, eight requests each, so the held calls come from different kinds of
    // task.
    if (i % 2 == 0)
      requests += R"({"id":"held)" + std::to_string(i) + R"(","cmd":"test_provider","args":{"id":")" + id + "\"}}\n";
    else
      requests += R"({"id":"held)" + std::to_string(i) +
                  R"(","cmd":"generate_batch_text","args":{"input":{"lines":["好吃","头发"]}}})" + "\n";
  }
  ASSERT_EQ(write(p.stdin_fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  // Waits until all sixteen held replies are taken. If the quick request were sent sooner, it
  // could draw one of them instead of the immediate default.
  for (int i = 0; i < 1000 && server.requests().size() < kHeld; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kHeld));

  std::string quick = R"({"id":"quick","cmd":"test_provider","args":{"id":")" + id + "\"}}\n";
  ASSERT_EQ(write(p.stdin_fd, quick.data(), quick.size()), static_cast<ssize_t>(quick.size()));
  // The file is read while the bridge may be in the middle of a line, so a line that does not
  // parse yet is skipped and seen whole on a later round.
  auto read_lines = [&] { return json_lines(read_file(p.out_path), BadLine::Skip); };
  auto has_answer = [](const std::vector<nlohmann::json>& lines) {
    for (const auto& l : lines)
      if (l.contains("id")) return true;
    return false;
  };
  // Waits at most 30 seconds, far less than the 120 seconds of the held replies, so none of those
  // can complete first.
  for (int i = 0; i < 1500 && !has_answer(read_lines()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  kill(p.pid, SIGTERM);
  int code = wait_exit(p.pid, std::chrono::seconds(20));
  close(p.stdin_fd);
  if (code == -1) kill(p.pid, SIGKILL);
  EXPECT_EQ(code, 128 + SIGTERM);

  // The first answer is the quick task's; the held ones answer (with an
  // error) only when the process is told to end.
  std::vector<nlohmann::json> answers;
  // Progress events have no id; filtering by it leaves the answers alone, sixteen held and one
  // quick.
  for (const auto& l : read_lines())
    if (l.contains("id")) answers.push_back(l);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kHeld + 1));
  EXPECT_EQ(answers.front()["id"], "quick");
  EXPECT_EQ(answers.front()["ok"], true) << answers.front().dump();
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_TRUE(answers[i].contains("error")) << answers[i].dump();
}

// However many chat calls come at once, at most kMaxChatTransfers exchanges
// are open; the rest wait their turn. The bridge gets an open-file limit
// that leaves room for all of them.
TEST(Shell, AtMostTheCapOfExchangesAreOpenAtOnce) {
  // Has to stay above kMaxChatTransfers. With fewer requests than the cap the count could not
  // reach it, and with exactly as many it could not show that any were kept waiting.
  constexpr std::size_t kRequests = 300;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (velmora::chat_transfer_cap(files.rlim_max) < velmora::kMaxChatTransfers)
    GTEST_SKIP() << "the hard open-file limit " << files.rlim_max << " leaves room for fewer than "
                 << velmora::kMaxChatTransfers << " exchanges";
  // This process holds the server's end of every connection.
  constexpr rlim_t kNeededHere = 4 * kRequests;
  if (files.rlim_cur < kNeededHere) {
    // An unprivileged process may raise its soft limit only as far as the hard one. If that is not
    // enough, the test is skipped instead of failing on a lack of descriptors.
    rlimit more{std::min(kNeededHere, files.rlim_max), files.rlim_max};
    if (more.rlim_cur < kNeededHere || setrlimit(RLIMIT_NOFILE, &more) != 0)
      GTEST_SKIP() << "this process may not open " << kNeededHere << " files";
  }

  TempDir home;
  velmora::testing::FakeChatServer server(kRequests + 16);
  velmora::testing::FakeReply held = velmora::testing::FakeReply::completion("ok");
  held.delay = std::chrono::seconds(120);
  server.set_default(held);
  auto input = provider_input({.model_id = "m", .base_url = server.base_url(), .rpm_limit = 0});
  auto saved = run_velmora({"call", "save_provider", nlohmann::ordered_json{{"input", input}}.dump()}, "", home.path());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  std::string id = nlohmann::json::parse(saved.out).get<std::string>();

  // The soft limit is raised to the hard one, so that the cap is what holds the calls back and not
  // an ordinary low soft limit.
  BridgeProcess p = start_bridge(home.path(), false, rlimit{files.rlim_max, files.rlim_max});
  ASSERT_GT(p.pid, 0);
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i)
    requests += R"({"id":)" + std::to_string(i) + R"(,"cmd":"test_provider","args":{"id":")" + id + "\"}}\n";
  ASSERT_EQ(write(p.stdin_fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

  // No reply comes back, so every request the server has seen is still
  // open: wait until their count has reached the cap, then until it has
  // stopped growing for two seconds.
  std::size_t open = 0;
  auto changed = std::chrono::steady_clock::now();
  const auto deadline = changed + std::chrono::seconds(60);
  // Each growth restarts the two quiet seconds, which gives an exchange beyond the cap time to
  // show up. If the cap is never reached, the loop ends after 60 seconds and the comparison below
  // reports the count.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now_open = server.requests().size();
    if (now_open != open) {
      open = now_open;
      changed = std::chrono::steady_clock::now();
    } else if (open >= velmora::kMaxChatTransfers &&
               std::chrono::steady_clock::now() - changed >= std::chrono::seconds(2)) {
      break;
    }
  }
  EXPECT_EQ(open, velmora::kMaxChatTransfers);

  kill(p.pid, SIGTERM);
  int code = wait_exit(p.pid, std::chrono::seconds(20));
  close(p.stdin_fd);
  if (code == -1) {
    kill(p.pid, SIGKILL);
    // A killed child stays a zombie until it is waited for, and wait_exit has not reaped it when
    // it returns -1.
    waitpid(p.pid, nullptr, 0);
  }
  EXPECT_EQ(code, 128 + SIGTERM);
}

// Under a soft open-file limit of 64 a flood of chat calls waits its turn
// for the few exchanges the limit leaves room for: every call is answered,
// and the key file and the database still open meanwhile. The hard limit
// stays far higher (4096 where this process may keep it), as it does on a
// desktop: the soft limit is the one that holds.
TEST(Shell, FloodOfChatCallsUnderALowOpenFileLimitIsAnsweredInFull) {
  constexpr std::size_t kRequests = 400;
  TempDir home;
  velmora::testing::FakeChatServer server(32);
  velmora::testing::FakeReply reply = velmora::testing::FakeReply::completion("ok");
  reply.delay = std::chrono::milliseconds(20);  // so that the exchanges overlap
  server.set_default(reply);
  auto input = provider_input({.model_id = "m", .base_url = server.base_url(), .rpm_limit = 0});
  auto saved = run_velmora({"call", "save_provider", nlohmann::ordered_json{{"input", input}}.dump()}, "", home.path());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  std::string id = nlohmann::json::parse(saved.out).get<std::string>();

  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The clamp keeps the hard limit from falling below the soft 64, which setrlimit would refuse,
  // and from exceeding this process's own hard limit when that is at least 64. A hard limit of
  // 1024 stays 1024; 1048576 becomes 4096.
  BridgeProcess p = start_bridge(home.path(), false, rlimit{64, std::clamp<rlim_t>(files.rlim_max, 64, 4096)});
  ASSERT_GT(p.pid, 0);
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i)
    requests += R"({"id":)" + std::to_string(i) + R"(,"cmd":"test_provider","args":{"id":")" + id + "\"}}\n";
  ASSERT_EQ(write(p.stdin_fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  // End of input tells the bridge to finish what it has and exit, so here a clean exit code of 0
  // is expected instead of 128 + SIGTERM.
  close(p.stdin_fd);
  int code = wait_exit(p.pid, std::chrono::seconds(120));
  if (code == -1) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
  }
  EXPECT_EQ(code, 0);

  std::size_t answered_ok = 0;
  std::string first_error;
  auto answers = json_lines(read_file(p.out_path), BadLine::Skip);
  for (const auto& a : answers) {
    // An answer with an error has no "ok" member and counts as false. The first such answer is
    // kept, to explain a wrong count in the failure message.
    if (a.value("ok", false))
      ++answered_ok;
    else if (first_error.empty())
      first_error = a.dump();
  }
  EXPECT_EQ(answers.size(), kRequests);
  EXPECT_EQ(answered_ok, kRequests) << first_error;
  // Exactly one server request for each call: none was lost, and none was sent a second time.
  EXPECT_EQ(server.requests().size(), kRequests);
}
