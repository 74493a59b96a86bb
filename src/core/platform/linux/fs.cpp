/*
 * Implements the file primitives with POSIX calls on raw descriptors. Every open goes through one
 * helper that adds close-on-exec and retries interrupted calls, and every failure becomes an Error
 * built from errno. Both whole-file reads share one chunked reader that wipes its stack buffer, so
 * a Secret read leaves no plaintext copy on the stack. replace_file_atomically chains File's
 * create, write, sync and close with a rename and then a folder sync, in that order.
 */
#include "core/platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/base/error.h"

namespace corvane::platform {

namespace {

// O_CLOEXEC is added to every flag set so no descriptor opened here survives an exec in a child;
// mode only matters when O_CREAT is given.
int open_or_throw(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error::from_os(errno);
  return fd;
}

// Serves both std::string and Secret through reserve and append of a string_view. The fstat size
// is only a reservation hint: reading stops when read returns 0, so files reporting size 0, such
// as /proc entries, are still read whole.
template <typename Buffer>
void read_all(const fs::path& path, Buffer& out) {
  int fd = open_or_throw(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because wipe and close could change it.
      int err = errno;
      wipe(chunk, sizeof chunk);
      ::close(fd);
      throw Error::from_os(err);
    }
    if (n == 0) break;
    out.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  wipe(chunk, sizeof chunk);
  ::close(fd);
}

}  // namespace

// Recurses up to the first existing folder and creates each missing level on the way back down, so
// only new folders get 0700. EEXIST is accepted so a folder made meanwhile by another process is
// not an error.
void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // The parent_path() != dir test stops the recursion at the root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Error::from_os(errno);
}

std::string read_file(const fs::path& path) {
  std::string out;
  read_all(path, out);
  return out;
}

Secret read_secret_file(const fs::path& path) {
  Secret out;
  read_all(path, out);
  return out;
}

File File::create_new(const fs::path& path) {
  return File(open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::write_all(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_os(errno);
    // Without this a write that keeps returning 0 would loop forever.
    if (n == 0) throw Error("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

void File::sync() {
  if (::fsync(fd_) != 0) throw Error::from_os(errno);
}

// fd_ is cleared before closing so a throwing close cannot be followed by a second close in the
// destructor; EINTR is not retried because the descriptor may already be released.
void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw Error::from_os(errno);
}

void rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw Error::from_os(errno);
}

void sync_dir_quietly(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// create_new sits outside the try, so a temp file that already exists makes the call fail without
// deleting it.
void replace_file_atomically(const fs::path& target, const fs::path& temp, std::string_view data) {
  File file = File::create_new(temp);
  try {
    file.write_all(data);
    file.sync();
    file.close();
    rename_replace(temp, target);
  } catch (...) {
    remove_quietly(temp);
    throw;
  }
  // An empty parent path, for a target in the current folder, syncs ".".
  sync_dir_quietly(target.parent_path());
}

// No O_TRUNC, so opening an existing lock file leaves its contents intact.
FileLock FileLock::open(const fs::path& path) {
  return FileLock(open_or_throw(path, O_WRONLY | O_CREAT, 0600));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), locked_(other.locked_) {
  other.fd_ = -1;
  other.locked_ = false;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  if (locked_) (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

void FileLock::lock() {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw Error::from_os(errno);
  locked_ = true;
}

bool FileLock::try_lock() {
  // The assignment sets locked_ and yields true; only EWOULDBLOCK means another holder, every
  // other error throws.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return locked_ = true;
  if (errno == EWOULDBLOCK) return false;
  throw Error::from_os(errno);
}

}  // namespace corvane::platform
