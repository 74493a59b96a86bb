#include "core/platform/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/error.h"

extern char** environ;

namespace corvane::platform {

namespace {

// ---- Signals while a child runs -------------------------------------------------

std::atomic<pid_t> forward_target{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void forward_signal(int sig) {
  int saved_errno = errno;
  pid_t target = forward_target.load();
  if (target > 0) ::kill(target, sig);
  errno = saved_errno;
}

constexpr int kIgnored[] = {SIGINT, SIGQUIT};
constexpr int kForwarded[] = {SIGTERM, SIGHUP};

// Installs the child-time dispositions while at least one child runs and restores
// the previous ones when the last has ended.
class SignalRelay {
 public:
  SignalRelay() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    for (std::size_t i = 0; i < 2; ++i) {
      ::sigaction(kIgnored[i], &ignore, &saved_[i]);
      ::sigaction(kForwarded[i], &forward, &saved_[2 + i]);
    }
  }
  ~SignalRelay() {
    std::lock_guard lock(mutex_);
    if (--users_ > 0) return;
    for (std::size_t i = 0; i < 2; ++i) {
      ::sigaction(kIgnored[i], &saved_[i], nullptr);
      ::sigaction(kForwarded[i], &saved_[2 + i], nullptr);
    }
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction saved_[4];
};

// Blocks every signal on the calling thread for its lifetime, so that no handler of
// this process runs in a freshly forked child before it has reset its dispositions.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~BlockAllSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  sigset_t saved_;
};

// ---- Children and what they leave behind ----------------------------------------

// Direct children of launches still in progress in this process; the sweep for
// leftovers must not take them for orphans.
std::mutex children_mutex;
std::vector<pid_t> live_children;

void register_child(pid_t pid) {
  std::lock_guard lock(children_mutex);
  live_children.push_back(pid);
}

void unregister_child(pid_t pid) {
  std::lock_guard lock(children_mutex);
  std::erase(live_children, pid);
}

bool is_live_child(pid_t pid) {
  std::lock_guard lock(children_mutex);
  return std::find(live_children.begin(), live_children.end(), pid) != live_children.end();
}

void become_subreaper() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failure = errno;
  });
  if (failure != 0) throw Error::os("PR_SET_CHILD_SUBREAPER", failure);
}

// The parent id from /proc/<pid>/stat: the fields after the last ")" (the command
// name may contain spaces and parentheses) are state, then ppid.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Processes whose parent is this process and that no launch owns: the orphans that
// a finished child left behind were reparented here (we are their subreaper).
std::vector<pid_t> orphans() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    auto [ptr, ec] = std::from_chars(entry->d_name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) continue;
    if (parent_of(pid) == self && !is_live_child(pid)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

void reap(pid_t pid, int* status = nullptr) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Kills and reaps whatever the child left running. Killing an orphan hands its own
// children to us in turn, so sweep until nothing is left.
void kill_leftovers() {
  for (;;) {
    auto left = orphans();
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) reap(pid);
  }
}

std::uint32_t exit_code(int status) {
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

// ---- Preparing the child's argument and environment vectors ---------------------

// Everything the child needs, built before fork: after fork only async-signal-safe
// calls are allowed, so nothing may be allocated there.
struct Prepared {
  std::vector<const char*> argv;
  std::vector<std::string> inherited;
  Secret added;  // "NAME=value\0" entries, one after another
  std::vector<const char*> envp;
  int max_fd = 0;
};

bool overridden(std::string_view entry, const ChildProgram& program) {
  auto eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  return std::any_of(program.environment.begin(), program.environment.end(),
                     [&](const auto& var) { return var.first == name; });
}

void prepare(const ChildProgram& program, Prepared& out) {
  if (program.argv.empty()) throw Error("an argument vector needs at least the program name");
  for (const auto& arg : program.argv) {
    if (arg.find('\0') != std::string::npos) throw Error("an argument contains a NUL character");
    out.argv.push_back(arg.c_str());
  }
  out.argv.push_back(nullptr);

  for (const auto& [name, value] : program.environment) {
    if (!valid_env_name(name)) throw error("'{}' cannot be the name of an environment variable", name);
    if (!valid_env_value(value.view())) throw error("the value of '{}' contains a NUL character", name);
  }
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    if (!overridden(*env, program)) out.inherited.emplace_back(*env);
  }
  std::size_t total = 0;
  for (const auto& [name, value] : program.environment) total += name.size() + value.size() + 2;
  out.added.reserve(total);
  for (const auto& [name, value] : program.environment) {
    out.added.append(name);
    out.added.push_back('=');
    out.added.append(value.bytes());
    out.added.push_back('\0');
  }
  for (const auto& entry : out.inherited) out.envp.push_back(entry.c_str());
  for (std::size_t at = 0; at < out.added.size();) {
    const char* entry = out.added.chars() + at;
    out.envp.push_back(entry);
    at += std::strlen(entry) + 1;
  }
  out.envp.push_back(nullptr);

  rlimit limit{};
  out.max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                   : 65536;
}

// ---- The child side of fork: async-signal-safe calls only -----------------------

[[noreturn]] void child_main(const ChildProgram& program, const Prepared& prepared, pid_t parent,
                             int barrier, int status) {
  // Start from default dispositions and an empty mask: an ignored signal would
  // otherwise stay ignored across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Die with the launcher; if it is already gone, do not start at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Only standard input, output and error reach the program: sockets, lock files and
  // databases of this process are closed on exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < prepared.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // Wait for the launcher's go. End of stream means the launch was abandoned.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(barrier, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);

  ::execve(program.executable.c_str(), const_cast<char* const*>(prepared.argv.data()),
           const_cast<char* const*>(prepared.envp.data()));
  int err = errno;
  while (::write(status, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// ---- The parent side ------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads the child's exec result: end of stream when exec succeeded (the pipe closed
// on exec), else the errno of the failed exec.
int read_exec_error(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

}  // namespace

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool valid_env_value(std::string_view value) { return value.find('\0') == std::string_view::npos; }

std::uint32_t run_program(const ChildProgram& program,
                          const std::function<void(std::uint32_t pid)>& before_start) {
  Prepared prepared;
  prepare(program, prepared);
  become_subreaper();

  // The barrier is a socket pair so that releasing a child that has died meanwhile
  // fails with an error instead of raising SIGPIPE.
  int barrier_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, barrier_fds) != 0) {
    throw Error::os("creating the start barrier", errno);
  }
  Fd barrier_child(barrier_fds[0]), barrier_parent(barrier_fds[1]);
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) throw Error::os("creating the exec status pipe", errno);
  Fd status_parent(status_fds[0]), status_child(status_fds[1]);

  SignalRelay relay;
  pid_t parent = ::getpid();
  pid_t pid;
  {
    BlockAllSignals blocked;
    pid = ::fork();
    if (pid == 0) child_main(program, prepared, parent, barrier_child.get(), status_child.get());
    if (pid < 0) throw Error::os("fork", errno);
    register_child(pid);
    forward_target.store(pid);
  }
  barrier_child.reset();
  status_child.reset();

  auto end_child = [&](int* status) {
    reap(pid, status);
    forward_target.store(0);
    unregister_child(pid);
  };

  try {
    before_start(static_cast<std::uint32_t>(pid));
  } catch (...) {
    ::kill(pid, SIGKILL);
    end_child(nullptr);
    throw;
  }

  char go = 1;
  ssize_t sent;
  do {
    sent = ::send(barrier_parent.get(), &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  barrier_parent.reset();

  int status = 0;
  if (int err = read_exec_error(status_parent.get()); err != 0) {
    end_child(nullptr);
    throw Error::os(fmt::format("starting '{}'", program.executable.string()), err);
  }
  end_child(&status);
  kill_leftovers();
  return exit_code(status);
}

}  // namespace corvane::platform
