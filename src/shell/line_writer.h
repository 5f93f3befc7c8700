// One mutex around every line written to an output stream, so that answers
// and events from different threads never interleave.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace velmora::shell {

class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  // Writes the text and a line break, then flushes.
  void write_line(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace velmora::shell
