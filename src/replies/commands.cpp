// The commands of the replies area: reply generation from typed reviews and
// pasted lines, the merchant's reply library, screenshot intake and
// spreadsheet import.
#include <nlohmann/json.hpp>

#include "core/command_rows.h"
#include "replies/merchant_reply_library.h"
#include "replies/reply_records.h"
#include "replies/review_import.h"
#include "replies/screenshot_intake.h"
#include "replies/text_generation.h"

namespace velmora {

namespace {

using OptText = std::optional<std::string>;

// The input is taken by value so that it lives in this coroutine's frame, because
// generate_single_review receives it by reference and may suspend while using it.
Task<Answer> generate_single_answer(DbState& state, App& app, SingleReviewInput input) {
  auto r = co_await generate_single_review(state, app, input);
  co_return r ? answer_json(generated_reply_to_json(*r)) : answer_error(r.error());
}

// The answer is a single array in the order of the generated replies. If the batch reports an
// error, the answer is that error and carries no partial list.
Task<Answer> generate_batch_text_answer(DbState& state, App& app, BatchTextInput input) {
  auto r = co_await generate_text_batch(state, app, input);
  if (!r) co_return answer_error(r.error());
  Json out = Json::array();
  for (const auto& reply : *r) out.push_back(generated_reply_to_json(reply));
  co_return answer_json(out);
}

Task<Answer> generate_batch_image_answer(DbState& state, App& app, BatchImageInput input) {
  auto r = co_await import_screenshot_batch(state, app, input);
  co_return r ? answer_json(batch_generate_result_to_json(*r)) : answer_error(r.error());
}

// Unlike its neighbours this is a plain function without a suspension point, which is why it is
// registered with command rather than task.
Answer import_excel_answer(DbState& state, const std::string& path) {
  auto r = import_review_file(state, path);
  return r ? answer_json(review_import_result_to_json(*r)) : answer_error(r.error());
}

}  // namespace

// The descriptors after each handler follow the order of its parameters, so changing a signature
// means changing its entry too. The quoted names are the keys the caller sends, such as "reviewId"
// for the parameter review_id.
void register_review_commands(CommandList& table) {
  table.push_back(task("generate_single", generate_single_answer, state_arg, app_arg,
                       record_arg<SingleReviewInput>("input", deserialize_single_review_input)));
  table.push_back(task("generate_batch_text", generate_batch_text_answer, state_arg, app_arg,
                       record_arg<BatchTextInput>("input", deserialize_batch_text_input)));
  table.push_back(command("add_to_reply_library", add_reply_to_library, state_arg, arg<OptText>("reviewId"),
                          arg<std::string>("text"), arg<OptText>("mainType")));
}

void register_review_intake_commands(CommandList& table) {
  table.push_back(task("generate_batch_image", generate_batch_image_answer, state_arg, app_arg,
                       record_arg<BatchImageInput>("input", deserialize_batch_image_input)));
  table.push_back(command("import_excel", import_excel_answer, state_arg, arg<std::string>("path")));
}

}  // namespace velmora
