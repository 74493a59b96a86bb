/*
 * Starts the program under test as a child process with a private environment, collects its
 * standard output, standard error and terminal output separately, and types scripted answers at
 * prompts. Sandbox builds the environment and argv and hands them to Process, which forks (through
 * forkpty when a terminal is wanted). pump is the single loop that feeds stdin, polls, drains each
 * descriptor, answers prompts and reaps the child. run drives one Process to its end through
 * finish, while Background keeps one alive and forwards waits, typing and signals to it. Every
 * wait goes through pump_until with a deadline, so a hung program is killed rather than blocking
 * the test.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace corvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failing call, before anything else can change errno.
[[noreturn]] void fail_setup(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Both ends are O_CLOEXEC, so only the copies the child makes with dup2 onto 0–2 survive exec.
// Pipe has no destructor; Process closes or keeps each end explicitly.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail_setup("pipe");
    read = fds[0];
    write = fds[1];
  }
};

// Resetting to -1 makes a second close harmless, and -1 is what pump and all_closed treat as
// "closed".
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// The brackets show empty output and trailing white space in failure messages.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "\n  status: " << r.status << "\n  stdout: [" << r.out << "]\n  stderr: [" << r.err
            << "]\n  tty: [" << r.tty << "]\n  answered: " << r.answered;
}

// One child process with its output pipes and, optionally, a pseudo-terminal.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& cwd, const RunOptions& options)
      : answers_(options.answers) {
    Pipe out, err;
    std::optional<Pipe> in;
    if (options.input) in.emplace();

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    std::string dir = cwd.string();
    // Becomes stdin when there is neither a terminal nor explicit input, so the program reads end
    // of file instead of the test runner's stdin.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    if (options.tty) {
      struct winsize size {};
      size.ws_row = 24;
      size.ws_col = 200;
      // forkpty makes the pseudo-terminal the child's controlling terminal and its fds 0–2. The
      // dup2 calls below replace stdout and stderr with pipes, so result_.tty holds only what is
      // written to the terminal itself.
      pid_ = forkpty(&master_, nullptr, nullptr, &size);
    } else {
      pid_ = fork();
    }
    if (pid_ < 0) fail_setup("fork");
    if (pid_ == 0) {
      // Without a terminal the child gets a session of its own, so /dev/tty is absent.
      if (!options.tty) setsid();
      // Explicit input overrides the terminal. With a terminal and no input, stdin stays on the
      // terminal that forkpty set up.
      if (in) dup2(in->read, 0);
      else if (!options.tty) dup2(null_fd, 0);
      if (!(options.tty && options.stdout_to_tty)) dup2(out.write, 1);
      dup2(err.write, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      // The signal mask and ignored dispositions survive fork and exec, so they are reset here to
      // give the program default signal handling whatever the test runner set.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
      // execve does no PATH search, so args[0] must be a path. The exit codes 127 (exec failed)
      // and 126 (chdir failed) appear in Result::status.
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(null_fd);
    // The parent must drop its write ends. Otherwise drain would never see end of file, because
    // the parent itself would keep the pipes open.
    close(out.write);
    close(err.write);
    out_fd_ = out.read;
    err_fd_ = err.read;
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    if (master_ >= 0) {
      set_nonblocking(master_);
      // Holding the terminal open keeps its settings readable after the program ends.
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (in) {
      close(in->read);
      in_fd_ = in->write;
      input_ = *options.input;
      set_nonblocking(in_fd_);
      // With empty input, stdin is closed at once so the program sees end of file immediately.
      if (input_.empty()) close_fd(in_fd_);
    }
  }

  // Kills and reaps a child that is still running, so no zombie outlives the test; the descriptors
  // are closed either way.
  ~Process() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(master_);
    close_fd(in_fd_);
    close_fd(slave_);
    close_fd(ended_master_);
  }

  pid_t pid() const { return pid_; }

  // Reads the settings through slave_, which stays open after exit, so echo can still be checked
  // once the program has ended.
  bool terminal_echo() const {
    struct termios mode {};
    if (slave_ < 0 || tcgetattr(slave_, &mode) != 0) throw std::logic_error("no terminal: run with .tty = true");
    return (mode.c_lflag & ECHO) != 0;
  }
  const Result& result() const { return result_; }
  bool exited() const { return exited_; }

  void type(std::string_view line) { send(std::string(line) + "\n"); }

  // Retries partial writes. On EAGAIN it pumps, so the child can read while its output is drained
  // and both sides cannot block on full buffers. It gives up silently after 10 s or on a hard
  // write error.
  void send(std::string_view bytes) {
    if (master_ < 0) throw std::logic_error("typing needs a terminal: run with .tty = true");
    std::string text(bytes);
    std::string_view rest = text;
    auto deadline = Clock::now() + 10s;
    while (!rest.empty() && Clock::now() < deadline) {
      ssize_t n = write(master_, rest.data(), rest.size());
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      else pump(10ms);
    }
  }

  void signal(int sig) {
    if (!exited_) kill(pid_, sig);
  }

  // Collects output until `done` holds or the deadline passes; false on timeout.
  template <typename Done>
  bool pump_until(Done done, std::chrono::milliseconds timeout) {
    // `done` is tested before the deadline, so a condition that already holds returns true even
    // with a zero timeout.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      pump(20ms);
    }
  }

  // Waits for the end of the program and of its output. On timeout kills it.
  bool finish(std::chrono::milliseconds timeout) {
    // Success needs both the exit and the end of every output stream. On timeout the child is
    // killed and reaped, and status is set to -1 rather than the 128+N of a signal.
    bool ok = pump_until([&] { return exited_ && all_closed(); }, timeout);
    if (!ok) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      exited_ = true;
      result_.status = -1;
    }
    return ok;
  }

 private:
  // in_fd_ is not counted, because stdin is the test's side of the conversation.
  bool all_closed() const { return out_fd_ < 0 && err_fd_ < 0 && master_ < 0; }

  // Drains whatever `fd` has; closes it at end of file (EIO on a terminal whose
  // other side is gone counts as end of file).
  void drain(int& fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means nothing more is available for now. Zero or any other error closes the
      // descriptor, which covers EIO on a terminal whose program is gone.
      if (n < 0 && errno == EAGAIN) return;
      close_fd(fd);
      return;
    }
  }

  // Writes as much as the pipe accepts and keeps the rest for the next pump on EAGAIN. Once
  // everything is written, or a write fails, it closes the write end so the child sees end of
  // file.
  void feed_input() {
    while (in_fd_ >= 0 && !input_.empty()) {
      ssize_t n = write(in_fd_, input_.data(), input_.size());
      if (n > 0) input_.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      else break;
    }
    if (in_fd_ >= 0) close_fd(in_fd_);
  }

  // Each answer searches a stream only past the end of the last prompt matched there, so a prompt
  // that repeats is answered once per appearance. For example, after "Vault password: " ends at
  // offset 16 on the tty, the next search starts at 16. Answering stops at the first prompt not
  // yet seen, which keeps the answers in order.
  void answer_prompts() {
    while (result_.answered < answers_.size() && master_ >= 0) {
      const std::string& prompt = answers_[result_.answered].prompt;
      auto on_tty = result_.tty.find(prompt, tty_seen_);
      auto on_err = result_.err.find(prompt, err_seen_);
      if (on_tty != std::string::npos) tty_seen_ = on_tty + prompt.size();
      else if (on_err != std::string::npos) err_seen_ = on_err + prompt.size();
      else return;
      const std::string& line = answers_[result_.answered++].line;
      type(line);
    }
  }

  void reap() {
    if (exited_) return;
    int status;
    // WNOHANG keeps pump from blocking. A signal N is reported as 128+N, so SIGKILL gives 137.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return;
    exited_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Answering follows draining, so a prompt that arrives in this round is answered in the same
  // round; reaping comes last.
  void pump(std::chrono::milliseconds wait) {
    feed_input();
    std::vector<pollfd> fds;
    for (int fd : {out_fd_, err_fd_, master_, in_fd_})
      if (fd >= 0) fds.push_back({fd, static_cast<short>(fd == in_fd_ ? POLLOUT : POLLIN), 0});
    if (!fds.empty()) poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    else std::this_thread::sleep_for(wait);

    if (out_fd_ >= 0) drain(out_fd_, result_.out);
    if (err_fd_ >= 0) drain(err_fd_, result_.err);
    if (master_ >= 0) drain(master_, result_.tty);
    answer_prompts();
    reap();
    if (exited_) {
      // What the program wrote is all in the pipes by now; descendants that keep a
      // copy of them open must not hold the test up.
      if (out_fd_ >= 0) drain(out_fd_, result_.out);
      if (err_fd_ >= 0) drain(err_fd_, result_.err);
      if (master_ >= 0) drain(master_, result_.tty);
      close_fd(out_fd_);
      close_fd(err_fd_);
      close_fd(in_fd_);
      // The terminal stays open (unread) so that its settings can still be inspected.
      ended_master_ = std::exchange(master_, -1);
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, master_ = -1, in_fd_ = -1, slave_ = -1, ended_master_ = -1;
  std::string input_;
  std::vector<Answer> answers_;
  // Offsets into result_.tty and result_.err where the last answered prompt ended.
  std::size_t tty_seen_ = 0, err_seen_ = 0;
  bool exited_ = false;
  Result result_;
};

// ---- Background ----

Background::Background(std::unique_ptr<Process> process) : process_(std::move(process)) {}
Background::~Background() = default;

pid_t Background::pid() const { return process_->pid(); }

namespace {

::testing::AssertionResult wait_for(Process& p, const std::string Result::*stream, const char* name,
                                    std::string_view text, std::chrono::milliseconds timeout) {
  // The wait also stops when the program exits, so the text is checked again. The failure message
  // says whether the program ended or time ran out.
  if (p.pump_until([&] { return (p.result().*stream).find(text) != std::string::npos || p.exited(); }, timeout) &&
      (p.result().*stream).find(text) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' did not appear on " << name
                                       << (p.exited() ? " (the program ended)" : " in time") << p.result();
}

}  // namespace

::testing::AssertionResult Background::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(*process_, &Result::out, "stdout", text, timeout);
}
::testing::AssertionResult Background::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(*process_, &Result::err, "stderr", text, timeout);
}
::testing::AssertionResult Background::wait_for_tty(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(*process_, &Result::tty, "the terminal", text, timeout);
}

void Background::type(std::string_view line) { process_->type(line); }
void Background::send(std::string_view bytes) { process_->send(bytes); }
bool Background::terminal_echo() const { return process_->terminal_echo(); }
void Background::signal(int sig) { process_->signal(sig); }

bool Background::running() {
  // A condition that is always true with a zero timeout, so exited() reports what the last pump
  // found.
  process_->pump_until([] { return true; }, 0ms);
  return !process_->exited();
}

Result Background::wait(std::chrono::milliseconds timeout) {
  // The failure is recorded but the result is still returned, with status -1 after a kill.
  if (!process_->finish(timeout)) ADD_FAILURE() << "the program did not end in time; killed it" << process_->result();
  return process_->result();
}

Result Background::stop(int sig, std::chrono::milliseconds timeout) {
  process_->signal(sig);
  return wait(timeout);
}

const Result& Background::output() const { return process_->result(); }

// ---- Sandbox ----

Sandbox::Sandbox() {
  for (const auto& dir : {project(), home(), appdata(), runtime_dir(), program_data(), root() / "xdgdata"})
    fs::create_directories(dir);
  // Replaces the runtime folder's mode with owner-only access (0700), as XDG_RUNTIME_DIR requires.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
}

Sandbox::~Sandbox() = default;

std::map<std::string, std::string> Sandbox::environment() const {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  // Falls back to a fixed search path when the runner has no PATH.
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home().string();
  env["APPDATA"] = appdata().string();
  env["XDG_DATA_HOME"] = (root() / "xdgdata").string();
  env["XDG_RUNTIME_DIR"] = runtime_dir().string();
  env["ProgramData"] = program_data().string();
  // A fixed locale and a plain terminal keep the child's environment independent of the machine
  // running the tests.
  env["LANG"] = "C.UTF-8";
  env["TERM"] = "dumb";
  env["NO_COLOR"] = "1";
  return env;
}

std::unique_ptr<Process> Sandbox::launch(const std::vector<std::string>& args, const RunOptions& options) const {
  // Answers are typed on the terminal, so a run without one is rejected before anything starts.
  if (!options.answers.empty() && !options.tty)
    throw std::logic_error("scripted answers need a terminal: run with .tty = true");
  auto env = environment();
  for (const auto& [name, value] : options.env) {
    // A nullopt value removes the variable, even one set by environment().
    if (value) env[name] = *value;
    else env.erase(name);
  }
  std::vector<std::string> argv{CORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, env, project() / options.cwd, options);
}

Result Sandbox::run(const std::vector<std::string>& args, const RunOptions& options) {
  auto process = launch(args, options);
  if (!process->finish(options.timeout))
    ADD_FAILURE() << "corvane did not end within " << options.timeout.count() << " ms; killed it" << process->result();
  return process->result();
}

std::unique_ptr<Background> Sandbox::start(const std::vector<std::string>& args, const RunOptions& options) {
  return std::make_unique<Background>(launch(args, options));
}

fs::path Sandbox::write(const fs::path& relative, std::string_view text) const {
  fs::path path = project() / relative;
  fs::create_directories(path.parent_path());
  // Binary and trunc write `text` byte for byte, replacing any earlier contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}

std::set<std::string> Sandbox::snapshot() const {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    struct stat st {};
    // lstat records a symlink itself rather than its target. The nanosecond mtime shows a rewrite
    // of the same size within the same second.
    lstat(entry.path().c_str(), &st);
    entries.insert(entry.path().string() + " size=" + std::to_string(st.st_size) +
                   " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  return entries;
}

}  // namespace corvane::e2e
