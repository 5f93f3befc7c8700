// Which sanitizer the tests are built with, for the runners and tests that
// cannot hold under one.
//
// VELMORA_TEST_UNDER_ASAN is 1 under AddressSanitizer and
// VELMORA_TEST_UNDER_TSAN under ThreadSanitizer. The shadow memory of either
// needs more address space than any fixed limit leaves, so
// VELMORA_TEST_NO_ADDRESS_CAP is 1 under both: runners skip their
// address-space caps then, and tests that bound a child's memory skip
// themselves.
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

#if defined(__SANITIZE_THREAD__)
#define VELMORA_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef VELMORA_TEST_UNDER_TSAN
#define VELMORA_TEST_UNDER_TSAN 0
#endif

#define VELMORA_TEST_NO_ADDRESS_CAP (VELMORA_TEST_UNDER_ASAN || VELMORA_TEST_UNDER_TSAN)
