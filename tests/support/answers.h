// Test support: what a command's answer says, read for an expectation. Each
// checks that the answer is of the kind asked for (a failed expectation,
// not an exception, when it is not).
#pragma once

#include <string>

#include "core/handler.h"
#include "util/json.h"

namespace velmora::testing {

// Returns the JSON value of a successful answer.
Json ok_json(const Answer& a);

// Returns the message of an error answer: the "message" of an object
// ({"message","retryable"}), or the text of a plain argument error.
std::string error_message(const Answer& a);

}  // namespace velmora::testing
