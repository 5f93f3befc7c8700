// The question command: ask_question answers a merchant's operating question
// from a QA skill, the best knowledge passages or general advice (a task).
#pragma once

#include "knowledge/qa.h"
#include "util/json.h"

namespace velmora {

// The answer object: answer, source, version, is_free (in this order).
Json ask_answer_to_json(const AskAnswer& a);

}  // namespace velmora
