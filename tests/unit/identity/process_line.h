#pragma once
// A line of real nested processes for identity tests: this test process starts the
// first, each starts the next, and the last may replace itself with another program.
// Every member is killed and the first reaped on destruction.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvane::testing {

class ProcessLine {
 public:
  // `dirs[i]` is the working directory of member i (empty: inherit); there are
  // dirs.size() members. The last one runs `leaf_exe` (with no arguments other than
  // "infinity" for sleep-like programs) when given, else it just waits.
  ProcessLine(std::vector<std::filesystem::path> dirs, std::optional<std::filesystem::path> leaf_exe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      ::close(fds[0]);
      ::setpgid(0, 0);
      run_member(dirs, 0, leaf_exe, fds[1]);
    }
    ::close(fds[1]);
    top_ = child;
    std::int32_t pid;
    // EOF arrives once every member has closed the pipe, the last one by exec.
    while (::read(fds[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) pids_.push_back(pid);
    ::close(fds[0]);
    if (pids_.size() != dirs.size()) {
      stop();
      throw std::runtime_error("process line did not start");
    }
  }
  ~ProcessLine() { stop(); }
  ProcessLine(const ProcessLine&) = delete;
  ProcessLine& operator=(const ProcessLine&) = delete;

  // pids()[0] is the child of this process, pids().back() the deepest member.
  const std::vector<std::int32_t>& pids() const { return pids_; }
  std::uint32_t leaf() const { return static_cast<std::uint32_t>(pids_.back()); }

 private:
  void stop() {
    ::kill(-top_, SIGKILL);
    ::waitpid(top_, nullptr, 0);
  }

  [[noreturn]] static void run_member(const std::vector<std::filesystem::path>& dirs, std::size_t i,
                                      const std::optional<std::filesystem::path>& leaf_exe, int out) {
    if (!dirs[i].empty() && ::chdir(dirs[i].c_str()) != 0) ::_exit(126);
    std::int32_t self = ::getpid();
    if (::write(out, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) ::_exit(126);
    if (i + 1 == dirs.size()) {
      if (leaf_exe) {
        ::execl(leaf_exe->c_str(), leaf_exe->c_str(), "infinity", static_cast<char*>(nullptr));
        ::_exit(127);
      }
    } else {
      pid_t next = ::fork();
      if (next == 0) run_member(dirs, i + 1, leaf_exe, out);
    }
    ::close(out);
    for (;;) ::pause();
  }

  pid_t top_ = -1;
  std::vector<std::int32_t> pids_;
};

}  // namespace corvane::testing
