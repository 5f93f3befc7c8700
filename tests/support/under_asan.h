// VELMORA_TEST_UNDER_ASAN is 1 when the tests are built with
// AddressSanitizer, whose shadow memory needs more address space than any
// fixed limit leaves: runners skip their address-space caps then.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef VELMORA_TEST_UNDER_ASAN
#define VELMORA_TEST_UNDER_ASAN 0
#endif
