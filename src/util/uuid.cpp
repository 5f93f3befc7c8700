#include "util/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <random>

namespace velmora {

namespace {

// Bumped in the child of every fork, so that a child never hands out the
// bytes its parent buffered (and may hand out too).
std::atomic<unsigned> fork_generation{0};

void note_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Random bytes drawn from the cryptographic generator a block at a time:
// one RAND_bytes call (and one pass through its lock) serves 256 ids.
// Each thread owns its buffer; bytes are used once and then dropped.
class RandomBuffer {
 public:
  void take(unsigned char* out, std::size_t n) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      used_ = sizeof bytes_;
    }
    if (sizeof bytes_ - used_ < n) refill();
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = bytes_[used_ + i];
      bytes_[used_ + i] = 0;
    }
    used_ += n;
  }

 private:
  void refill() {
    if (RAND_bytes(bytes_, static_cast<int>(sizeof bytes_)) != 1) {
      // The system generator failed; fall back to the C++ random device.
      std::random_device rd;
      for (auto& x : bytes_) x = static_cast<unsigned char>(rd());
    }
    used_ = 0;
  }

  unsigned char bytes_[4096] = {};
  std::size_t used_ = sizeof bytes_;
  unsigned generation_ = 0;
};

}  // namespace

std::string uuid_v4() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, note_fork_in_child); });
  thread_local RandomBuffer buffer;
  unsigned char b[16];
  buffer.take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 15];
  }
  return out;
}

}  // namespace velmora
