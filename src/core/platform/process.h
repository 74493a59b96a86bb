#pragma once
// What the operating system says about a running process: its executable, its
// creation time, its parent and working directory, and whether its executable can
// be trusted (installed by a privileged party, unchangeable by the user's own
// processes). Failures throw Error whose outermost message names the source read,
// e.g. "reading /proc/123/stat".

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::platform {

using ProcessId = std::uint32_t;

// A process creation time as a count of 100-nanosecond intervals since
// 1601-01-01 00:00 UTC (the Windows FILETIME scale). Only compared for equality.
using CreationTime = std::uint64_t;

// The facts of one status read: both come from a single consistent snapshot.
struct ProcessStatus {
  CreationTime created_at = 0;
  ProcessId parent = 0;
};

ProcessStatus read_process_status(ProcessId pid);
CreationTime read_creation_time(ProcessId pid);
// The full path of the process's executable.
std::filesystem::path read_exe_path(ProcessId pid);
// The process's current directory, or nullopt when it cannot be read.
std::optional<std::filesystem::path> read_working_dir(ProcessId pid);

// True when `path` names a regular file owned by the administrator that neither
// group nor others may write, inside folders (every one from the root down) of
// which the same holds. Any failure counts as false.
bool is_trusted_executable(const std::filesystem::path& path);

// A reference to one process instance that stays valid after the process exits,
// so that a reused process id can never be mistaken for it (a pidfd on Linux).
class ProcessHandle {
 public:
  // Opens a handle for `pid`; nullopt when the process does not exist or the
  // system offers no such handles.
  static std::optional<ProcessHandle> open(ProcessId pid);
  // Takes ownership of a native handle obtained elsewhere (e.g. the peer handle of
  // a socket connection) that refers to process `pid`.
  static ProcessHandle adopt(int native_handle, ProcessId pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  ProcessId pid() const { return pid_; }
  int native_handle() const { return fd_; }
  // True while the process has not exited. While it holds, `pid` still denotes
  // this process, so facts read under its id since the handle was opened are its own.
  bool is_running() const;

 private:
  ProcessHandle(int fd, ProcessId pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  ProcessId pid_ = 0;
};

}  // namespace corvane::platform
