#pragma once
// File-system primitives with the permissions and durability corvane needs: folders
// are created 0700, files 0600 from the moment they exist, and replacements are
// atomic. Failures throw Error carrying the operating system's message; callers add
// the context phrase.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/secret.h"

namespace corvane::platform {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents with mode 0700. Existing folders are left as they are.
void create_private_dirs(const fs::path& dir);

// Whole-file reads.
std::string read_file(const fs::path& path);
Secret read_secret_file(const fs::path& path);

// An open file created by this process.
class File {
 public:
  // Creates a new file (fails if it exists) with mode 0600, open for writing.
  static File create_new(const fs::path& path);
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  ~File();

  // Writes every byte, repeating short and interrupted writes.
  void write_all(std::span<const char> data);
  void write_all(std::string_view data) { write_all(std::span<const char>(data.data(), data.size())); }
  // Flushes the file's data and metadata to disk.
  void sync();
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Renames `from` over `to`, replacing `to` atomically.
void rename_replace(const fs::path& from, const fs::path& to);
// Best effort: flushes a folder's entries to disk, ignoring failures.
void sync_dir_quietly(const fs::path& dir);
// Best effort removal, ignoring failures.
void remove_quietly(const fs::path& path);

// Writes `data` to `temp` (created new, 0600), syncs it and renames it over `target`,
// then syncs the folder. On failure the temporary file is removed. A crash at any
// point leaves either the old or the new target, never a truncated one.
void replace_file_atomically(const fs::path& target, const fs::path& temp, std::string_view data);

// An advisory whole-file lock (flock) on a lock file that is created if missing,
// never truncated and never deleted. Released on destruction (also at process exit).
class FileLock {
 public:
  // Opens (creating with 0600) the lock file without locking it.
  static FileLock open(const fs::path& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  // Blocks until the exclusive lock is held.
  void lock();
  // Takes the exclusive lock if nobody holds it; false when another holder has it.
  bool try_lock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace corvane::platform
