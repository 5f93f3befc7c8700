// The merchant's chat-model providers as every chat feature uses them: the
// record (chat/provider_record.h), the loader that reads the enabled ones
// and the usage counter that features bump after a successful call
// (chat/provider_store.h), and the keys at rest (chat/provider_keys.h).
// Features include this one header.
//
// Every function that takes a Database runs inside the caller's DbState lock.
#pragma once

#include "chat/provider_keys.h"
#include "chat/provider_record.h"
#include "chat/provider_store.h"
