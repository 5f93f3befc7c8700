/*
 * Turns requests into Calls for invoke_handler and their answers back into JSON. Both entry points
 * build a pool, then an App whose callbacks feed a line writer and that pool, and run the start
 * function before looking at a request. The bridge gives each Call a respond callback that may
 * fire later from a pool thread, while the single-command path blocks on a future for its one
 * answer. Each return path joins the pool while the App still exists, because tasks may use it.
 */
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <future>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "core/handler.h"
#include "shell/line_writer.h"
#include "shell/task_pool.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/key_protection.h"

namespace velmora::shell {

namespace {

constexpr std::size_t kPoolThreads = 4;

// The payload is pasted in unescaped, so it must already be JSON; an empty one becomes null, as in
// {"event":"x","payload":null}.
std::string event_line(std::string_view event, const std::string& payload_json) {
  std::string line = "{\"event\":";
  json_write_string(line, event);
  line += ",\"payload\":";
  line += payload_json.empty() ? "null" : payload_json;
  line += '}';
  return line;
}

// Starts the application; returns false (after printing the error's text
// form) when setup fails.
bool set_up(App& app, const StartApp& start, std::ostream& err) {
  auto r = start(app);
  if (!r) {
    err << r.error().text_form() << std::endl;
    return false;
  }
  return true;
}

// Answers a call to one of the shell's own plugins. They have no Linux
// implementation and never reach a command body.
std::string plugin_failure(const App& app, std::string_view cmd) {
  // Callers must have checked the prefix, which is 7 characters long. "plugin:fs|read" yields
  // "fs"; without a bar, find gives npos and substr takes the whole rest.
  std::string_view rest = cmd.substr(7);  // after "plugin:"
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  if (!app.has_plugin(plugin)) return "plugin " + std::string(plugin) + " not found";
  return "plugin " + std::string(plugin) + " is not available in the Linux shell";
}

// `a.json` is inserted as it is under "ok" or "error", so an error answer must be JSON too.
std::string answer_line(const Json& id, const Answer& a) {
  std::string line = "{\"id\":" + json_dump(id) + (a.ok ? ",\"ok\":" : ",\"error\":") + a.json + "}";
  return line;
}

// Returns the reader's text for the first member of the request itself
// that is given twice, or none. Repeats inside `args` are the command's
// business: its argument reader answers them.
std::optional<std::string> repeated_request_member(const Json& req) {
  for (std::string_view key : {"id", "cmd", "args", "bytes"}) {
    const Json* member = json_object_get(req, key);
    if (member && json_repeated_key(*member)) return json_type_mismatch(*member, {});
  }
  return std::nullopt;
}

std::string error_line(const Json& id, std::string_view message) {
  std::string line = "{\"id\":" + json_dump(id) + ",\"error\":";
  json_write_string(line, message);
  line += '}';
  return line;
}

}  // namespace

int run_bridge(AppContext context, const StartApp& start, std::istream& in, std::ostream& out, std::ostream& err) {
  auto writer = std::make_shared<LineWriter>(out);
  TaskPool pool(kPoolThreads);
  App app(
      std::move(context),
      [writer](std::string_view event, const std::string& payload) { writer->write_line(event_line(event, payload)); },
      [&pool](Task<void> task) { pool.spawn(std::move(task)); });

  // Setup may already have spawned tasks. The App is destroyed before the pool, so they must
  // finish here, not in the pool's destructor.
  if (!set_up(app, start, err)) {
    pool.join();
    return 1;
  }
  err << app.context().product_name << " " << app.context().version << " — data folder "
      << ensure_app_data_dir(app).value_or(std::filesystem::path()).string()
      << " — reading one JSON request per line on standard input (standard output carries only answers and events)"
      << std::endl;

  std::string line;
  // A request line may carry a provider key: wipe it once handled.
  struct WipeLine {
    std::string& line;
    ~WipeLine() { wipe_string(line); }
  };
  while (std::getline(in, line)) {
    // Declared inside the loop body so that every `continue` below wipes the line too, before
    // getline reuses it.
    WipeLine wipe_after{line};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;

    auto parsed = json_parse_record(line);
    if (!parsed) {
      writer->write_line(error_line(Json(nullptr), "request is not valid JSON: " + parsed.error()));
      continue;
    }
    Json& req = *parsed;
    if (!req.is_object()) {
      writer->write_line(error_line(Json(nullptr), "request must be a JSON object"));
      continue;
    }
    Json id = nullptr;
    // A missing or repeated id stays null, and the error for a repeated one is then sent with a
    // null id.
    if (const Json* given = json_object_get(req, "id"); given && !json_repeated_key(*given)) id = *given;
    if (auto repeated = repeated_request_member(req)) {
      writer->write_line(error_line(id, "request is not valid: " + *repeated));
      continue;
    }
    const Json* cmd = json_object_get(req, "cmd");
    if (!cmd || !cmd->is_string()) {
      writer->write_line(error_line(id, "request has no `cmd` string"));
      continue;
    }
    Call call;
    call.name = cmd->get<std::string>();
    call.app = &app;
    // `bytes` wins over `args`: when it is present, `args` is neither type-checked nor passed on.
    if (const Json* bytes = json_object_get(req, "bytes")) {
      if (!bytes->is_string()) {
        writer->write_line(error_line(id, "`bytes` must be a base64 string"));
        continue;
      }
      auto raw = base64_decode_strict(bytes->get<std::string>());
      if (!raw) {
        writer->write_line(error_line(id, "`bytes` is not valid base64"));
        continue;
      }
      call.bytes = std::make_shared<const std::string>(raw->begin(), raw->end());
    } else {
      const Json* args = json_object_get(req, "args");
      if (args && !args->is_null() && !args->is_object()) {
        writer->write_line(error_line(id, "`args` must be a JSON object"));
        continue;
      }
      // Missing and null `args` both become {}, so the handler gets an object either way.
      call.args = std::make_shared<const Json>(args && args->is_object() ? *args : Json::object());
    }

    if (call.name.rfind("plugin:", 0) == 0) {
      writer->write_line(error_line(id, plugin_failure(app, call.name)));
      continue;
    }
    // Copied because the Call is moved away before the not-found message needs its name.
    std::string name = call.name;
    // Captures by value: a task can answer after this iteration, and its `id`, are gone.
    call.respond = [writer, id](Answer a) { writer->write_line(answer_line(id, a)); };
    if (!invoke_handler(std::move(call))) writer->write_line(error_line(id, "Command " + name + " not found"));
  }
  pool.join();
  return 0;
}

int run_call(AppContext context, const StartApp& start, const std::string& command, const std::string& args_json,
             std::istream& in, std::ostream& out, std::ostream& err) {
  auto err_writer = std::make_shared<LineWriter>(err);
  TaskPool pool(kPoolThreads);
  App app(
      std::move(context),
      [err_writer](std::string_view event, const std::string& payload) {
        err_writer->write_line(event_line(event, payload));
      },
      [&pool](Task<void> task) { pool.spawn(std::move(task)); });

  if (!set_up(app, start, err)) {
    pool.join();
    return 1;
  }
  // Failures found before any command body runs: a plain JSON string.
  auto refuse = [&](const std::string& message) {
    std::string text;
    json_write_string(text, message);
    out << text << std::endl;
    pool.join();
    return 1;
  };
  std::string from_input;
  if (args_json == "-") {
    std::ostringstream all;
    all << in.rdbuf();
    from_input = std::move(all).str();
  }
  auto parsed = json_parse_record(args_json == "-" ? from_input : args_json);
  // The parsed value no longer needs the raw text. With arguments from the command line this
  // string is empty.
  wipe_string(from_input);
  if (!parsed) return refuse("arguments are not valid JSON: " + parsed.error());
  if (!parsed->is_object()) return refuse("arguments must be a JSON object");
  if (command.rfind("plugin:", 0) == 0) return refuse(plugin_failure(app, command));

  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Call call;
  call.name = command;
  call.app = &app;
  call.args = std::make_shared<const Json>(std::move(*parsed));
  // The handler must answer exactly once: a second set_value throws, and without an answer get()
  // waits for good, since this frame keeps the promise alive.
  call.respond = [promise](Answer a) { promise->set_value(std::move(a)); };
  if (!invoke_handler(std::move(call))) return refuse("Command " + command + " not found");
  Answer a = future.get();
  // A task can go on after answering; joining lets it finish with the App alive, and its events
  // come out before the answer is printed.
  pool.join();
  out << a.json << std::endl;
  return a.ok ? 0 : 1;
}

}  // namespace velmora::shell
