// Process facts from /proc. Each read is one open/read/close into a fixed buffer:
// the broker reads these for every request, so they avoid streams and allocation.

#include "core/platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace corvane::platform {
namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;  // FILETIME units
constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ull;

using ProcPath = char[40];

void proc_path(ProcPath out, ProcessId pid, const char* leaf) {
  std::snprintf(out, sizeof(ProcPath), "/proc/%u/%s", pid, leaf);
}

Error unexpected_format(const char* path) {
  return Error("unexpected format").with_context(fmt::format("reading {}", path));
}

// One read of a small /proc file; returns the byte count.
std::size_t read_small(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(fmt::format("reading {}", path), errno);
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) throw Error::os(fmt::format("reading {}", path), err);
  return static_cast<std::size_t>(n);
}

std::string read_whole(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(fmt::format("reading {}", path), errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw Error::os(fmt::format("reading {}", path), err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Parses a decimal field starting at `p`, which must end in a space or newline.
bool parse_field(const char*& p, const char* end, std::uint64_t& value) {
  if (p == end || *p < '0' || *p > '9') return false;
  std::uint64_t v = 0;
  while (p != end && *p >= '0' && *p <= '9') {
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++p;
  }
  if (p == end || (*p != ' ' && *p != '\n')) return false;
  value = v;
  return true;
}

void skip_field(const char*& p, const char* end) {
  while (p != end && *p != ' ') ++p;
}

// The boot time in seconds since the Unix epoch, read once: creation times are
// compared within one process, so they must all use the same value.
std::uint64_t boot_time() {
  static const std::uint64_t btime = [] {
    std::string text = read_whole("/proc/stat");
    std::string_view view(text);
    std::size_t at = view.find("\nbtime ");
    if (at == std::string_view::npos) throw unexpected_format("/proc/stat");
    const char* p = view.data() + at + 7;
    std::uint64_t value = 0;
    if (!parse_field(p, view.data() + view.size(), value)) throw unexpected_format("/proc/stat");
    return value;
  }();
  return btime;
}

std::uint64_t clock_ticks_per_second() {
  static const std::uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100;
  }();
  return hz;
}

CreationTime to_file_time(std::uint64_t start_ticks) {
  unsigned __int128 since_boot =
      static_cast<unsigned __int128>(start_ticks) * kTicksPerSecond / clock_ticks_per_second();
  return kUnixEpochAsFileTime + boot_time() * kTicksPerSecond + static_cast<std::uint64_t>(since_boot);
}

std::optional<std::string> read_link(const char* path, int& err) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n < 0) {
    err = errno;
    return std::nullopt;
  }
  if (static_cast<std::size_t>(n) == sizeof buf) {
    err = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Owned by the administrator and writable by nobody else.
bool is_locked_down(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class Trust { Trusted, Untrusted, Unresolved };

bool looks_canonical(std::string_view text) {
  return text.find("//") == std::string_view::npos && text.find("/./") == std::string_view::npos &&
         text.find("/../") == std::string_view::npos && !text.ends_with("/.") && !text.ends_with("/..") &&
         !text.ends_with('/');
}

// Every folder from "/" down and the file itself: whoever may write any of them
// could swap the file. A symbolic link on the way means the path must be resolved.
Trust check_components(std::string_view text) {
  struct stat st;
  std::string prefix;
  prefix.reserve(text.size());
  for (std::size_t slash = 0; slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
    prefix.assign(text.substr(0, slash == 0 ? 1 : slash));
    if (::lstat(prefix.c_str(), &st) != 0) return Trust::Untrusted;
    if (S_ISLNK(st.st_mode)) return Trust::Unresolved;
    if (!S_ISDIR(st.st_mode) || !is_locked_down(st)) return Trust::Untrusted;
  }
  if (::lstat(std::string(text).c_str(), &st) != 0) return Trust::Untrusted;
  if (S_ISLNK(st.st_mode)) return Trust::Unresolved;
  return S_ISREG(st.st_mode) && is_locked_down(st) ? Trust::Trusted : Trust::Untrusted;
}

}  // namespace

ProcessStatus read_process_status(ProcessId pid) {
  ProcPath path;
  proc_path(path, pid, "stat");
  // Fields 1-22 take at most ~500 bytes even with a 64-byte command name.
  char buf[1024];
  std::size_t n = read_small(path, buf, sizeof buf);
  const char* end = buf + n;
  // The command name (field 2) may hold spaces and parentheses: fields resume after
  // the last ')'.
  const char* p = static_cast<const char*>(::memrchr(buf, ')', n));
  if (p == nullptr || end - p < 2 || p[1] != ' ') throw unexpected_format(path);
  p += 2;
  ProcessStatus status;
  std::uint64_t value = 0;
  for (int field = 3; field <= 22; ++field) {
    if (field == 4 || field == 22) {
      if (!parse_field(p, end, value)) throw unexpected_format(path);
      if (field == 4) {
        if (value > UINT32_MAX) throw unexpected_format(path);
        status.parent = static_cast<ProcessId>(value);
      } else {
        status.created_at = to_file_time(value);
      }
    } else {
      skip_field(p, end);
    }
    if (p == end) throw unexpected_format(path);
    ++p;  // the space after the field
  }
  return status;
}

CreationTime read_creation_time(ProcessId pid) { return read_process_status(pid).created_at; }

std::filesystem::path read_exe_path(ProcessId pid) {
  ProcPath path;
  proc_path(path, pid, "exe");
  int err = 0;
  auto target = read_link(path, err);
  if (!target) throw Error::os(fmt::format("reading {}", path), err);
  return std::filesystem::path(std::move(*target));
}

std::optional<std::filesystem::path> read_working_dir(ProcessId pid) {
  ProcPath path;
  proc_path(path, pid, "cwd");
  int err = 0;
  auto target = read_link(path, err);
  if (!target) return std::nullopt;
  return std::filesystem::path(std::move(*target));
}

bool is_trusted_executable(const std::filesystem::path& path) {
  // Relative texts (including "<unknown>") would resolve against our own directory.
  if (!path.is_absolute()) return false;
  // Paths from /proc are canonical already; others are resolved first, so that each
  // folder checked below is one the file really lives in.
  std::string text = path.native();
  Trust trust = looks_canonical(text) ? check_components(text) : Trust::Unresolved;
  if (trust != Trust::Unresolved) return trust == Trust::Trusted;
  char real[PATH_MAX];
  if (::realpath(text.c_str(), real) == nullptr) return false;
  return check_components(real) == Trust::Trusted;
}

std::optional<ProcessHandle> ProcessHandle::open(ProcessId pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) return ProcessHandle(static_cast<int>(fd), pid);
#else
  (void)pid;
#endif
  return std::nullopt;
}

ProcessHandle ProcessHandle::adopt(int native_handle, ProcessId pid) { return ProcessHandle(native_handle, pid); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::is_running() const {
  if (fd_ < 0) return false;
  // A pidfd becomes readable when its process exits.
  struct pollfd pfd = {fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

}  // namespace corvane::platform
