// Test support: runs a piece of a test in a forked child whose address space
// is capped, so that a reader fed a hostile file must answer within a fixed
// bound of memory (checked, not timed). Under AddressSanitizer or
// ThreadSanitizer, which reserve far more address space than any such cap,
// the child runs without one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmora::testing {

inline constexpr std::uint64_t kHostileInputAddressLimit = 512ull << 20;

// Returns the text `body` returned in the child, or a text beginning
// "child failed:" when it threw (std::bad_alloc included), died, or had not
// answered after two minutes (it is then killed).
std::string run_in_limited_child(const std::function<std::string()>& body,
                                 std::uint64_t address_limit = kHostileInputAddressLimit);

}  // namespace velmora::testing
