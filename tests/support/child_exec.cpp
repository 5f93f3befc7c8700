/*
 * Copies the arguments and environment into owned strings, then builds the null-terminated pointer
 * arrays that execve takes.
 */
#include "support/child_exec.h"

#include <unistd.h>

#include <cstring>

extern char** environ;

namespace velmora::testing {

namespace {
char program[] = VELMORA_BINARY;
}  // namespace

VelmoraExec::VelmoraExec(const std::vector<std::string>& args, const std::filesystem::path& data_home) : args_(args) {
  constexpr std::string_view kData = "XDG_DATA_HOME=";
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kData.data(), kData.size()) != 0) env_.emplace_back(*e);
  env_.push_back(std::string(kData) + data_home.string());
  argv_.push_back(program);
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  // Pointers are taken only once env_ is complete, since a push_back that reallocates would move
  // the strings and leave earlier pointers dangling.
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void VelmoraExec::exec() const {
  ::execve(argv_[0], argv_.data(), envp_.data());
  ::_exit(127);
}

}  // namespace velmora::testing
