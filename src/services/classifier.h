// The former name of services/chat_error.h, kept until its last includer
// (services/chat_http.cpp) names the new header; include chat_error.h.
#pragma once

#include "services/chat_error.h"
