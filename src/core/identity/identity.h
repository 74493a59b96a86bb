#pragma once
// Who is asking: the facts the broker judges a client by. A process instance is the
// pair (process id, creation time); a process id alone is never trusted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/platform/process.h"

namespace corvane {

// A snapshot of one process instance, taken when a client connects.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::filesystem::path exe_path;
  std::uint64_t created_at = 0;  // 100-ns units since 1601-01-01 UTC
  // Pins the process itself where the system allows it, so that is_same_process
  // cannot be fooled by a process that reused the id within the clock's resolution.
  std::shared_ptr<const platform::ProcessHandle> handle;

  // Errors: "reading process creation time" or "reading process exe path", each
  // over the system source that failed (e.g. "reading /proc/123/stat").
  static ProcessIdentity capture(std::uint32_t pid);
  // The same for a process already pinned by `handle` (e.g. a socket peer's handle).
  static ProcessIdentity capture(platform::ProcessHandle handle);

  // True exactly when the process now holding `pid` is the one captured: its
  // creation time can be read and equals `created_at`, and the pinned process (if
  // any) has not exited. Every failure gives false.
  bool is_same_process() const;
};

// The creation time of `pid`, or nullopt when it cannot be read or is zero.
std::optional<std::uint64_t> process_creation_time(std::uint32_t pid);

inline constexpr const char* kUnknownExePath = "<unknown>";
inline constexpr std::size_t kMaxProcessChain = 6;

// One element of a process chain. `signed_` is the file key "signed".
struct ProcessChainEntry {
  std::uint32_t pid = 0;
  std::filesystem::path exe_path;  // or "<unknown>" when unreadable
  bool signed_ = false;
  std::optional<std::filesystem::path> working_dir;

  bool operator==(const ProcessChainEntry&) const = default;
};

// Element 0 is the process itself, then its parent, grandparent and so on.
using ProcessChain = std::vector<ProcessChainEntry>;

// Walks from `pid` up its parents, at most six entries, stopping before pid 0.
// Never fails on a single step: an unreadable executable becomes "<unknown>"
// (unsigned), a parent that cannot be read ends the chain. Parents are followed by
// id only, so an ancestor may be a later process that reused a dead parent's id.
ProcessChain build_process_chain(std::uint32_t pid);

// Whether the executable at `path` counts as signed: installed by the administrator
// and not writable by the user's own processes. "<unknown>" and errors give false.
bool is_signed_executable(const std::filesystem::path& path);

}  // namespace corvane
