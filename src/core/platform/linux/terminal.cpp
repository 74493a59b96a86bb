#include "core/platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/base/error.h"

namespace corvane::platform {
namespace {

constexpr const char* kTerminal = "/dev/tty";

// Signals that end the process by default and may arrive while a prompt waits with
// echo off. Their handler puts the terminal back before the signal takes effect.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// What the handler needs; written only while no handler is installed.
volatile sig_atomic_t g_fd = -1;
struct termios g_saved;
struct sigaction g_previous[kSignalCount];

std::mutex g_prompt_mutex;  // one prompt at a time

extern "C" void restore_terminal_and_reraise(int sig) {
  int saved_errno = errno;
  int fd = g_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &g_saved);
    ssize_t ignored = write(fd, "\n", 1);
    (void)ignored;
  }
  // Hand the signal to whatever was in place before the prompt (usually the default
  // action, which ends the process). It is blocked while this handler runs and is
  // delivered as soon as the handler returns.
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  raise(sig);
  errno = saved_errno;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::os("writing to the terminal", errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal opened for one prompt, with echo off until destruction.
class HiddenInput {
 public:
  HiddenInput() {
    fd_ = open(kTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw Error::os(std::string("opening the terminal ") + kTerminal, errno);
    if (tcgetattr(fd_, &g_saved) != 0) {
      int err = errno;
      close(fd_);
      throw Error::os("reading the terminal settings", err);
    }
    install_handlers();

    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      int err = errno;
      restore();
      throw Error::os("switching terminal echo off", err);
    }
  }
  ~HiddenInput() { restore(); }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  int fd() const { return fd_; }

 private:
  void install_handlers() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
    g_fd = fd_;
    for (int i = 0; i < kSignalCount; ++i) {
      sigaction(kSignals[i], nullptr, &g_previous[i]);
      // A signal the process ignores stays ignored.
      if (g_previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
    }
  }

  void restore() {
    tcsetattr(fd_, TCSANOW, &g_saved);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_fd = -1;
    close(fd_);
  }

  int fd_ = -1;
};

Secret read_line(int fd) {
  Secret line;
  line.reserve(256);
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::os("reading from the terminal", errno);
    if (n == 0) {
      wipe(&c, 1);
      throw Error("the input ended without a line terminator");
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  wipe(&c, 1);
  if (!line.empty() && line.view().back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Secret read_hidden_line(std::string_view prompt) {
  std::lock_guard lock(g_prompt_mutex);
  HiddenInput input;
  write_all(input.fd(), prompt);
  Secret line = read_line(input.fd());
  // Echo was off, so the user's Enter did not move the cursor.
  write_all(input.fd(), "\n");
  return line;
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace corvane::platform
