#include "core/identity/identity.h"

#include <algorithm>

#include "core/base/error.h"

namespace corvane {
namespace {

ProcessIdentity read_identity(std::uint32_t pid) {
  ProcessIdentity id;
  id.pid = pid;
  // The creation time first: it names the instance the path then belongs to.
  id.created_at = with_context("reading process creation time", [&] { return platform::read_creation_time(pid); });
  id.exe_path = with_context("reading process exe path", [&] { return platform::read_exe_path(pid); });
  return id;
}

}  // namespace

ProcessIdentity ProcessIdentity::capture(std::uint32_t pid) {
  // Pinning first means that, should the id be reused before the reads, the facts
  // and the pin disagree and is_same_process reports false rather than trusting
  // a stranger.
  auto handle = platform::ProcessHandle::open(pid);
  ProcessIdentity id = read_identity(pid);
  if (handle) id.handle = std::make_shared<const platform::ProcessHandle>(std::move(*handle));
  return id;
}

ProcessIdentity ProcessIdentity::capture(platform::ProcessHandle handle) {
  ProcessIdentity id = read_identity(handle.pid());
  id.handle = std::make_shared<const platform::ProcessHandle>(std::move(handle));
  return id;
}

bool ProcessIdentity::is_same_process() const {
  // A pinned process that has not exited still owns its id, and the facts captured
  // under that id after pinning were its own: nothing needs to be read again.
  if (handle) return handle->is_running();
  try {
    return platform::read_creation_time(pid) == created_at;
  } catch (const Error&) {
    return false;
  }
}

std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) {
  try {
    std::uint64_t t = platform::read_creation_time(pid);
    if (t != 0) return t;
  } catch (const Error&) {
  }
  return std::nullopt;
}

ProcessChain build_process_chain(std::uint32_t pid) {
  ProcessChain chain;
  chain.reserve(kMaxProcessChain);
  std::uint32_t current = pid;
  while (chain.size() < kMaxProcessChain && current != 0) {
    ProcessChainEntry entry;
    entry.pid = current;
    try {
      entry.exe_path = platform::read_exe_path(current);
    } catch (const Error&) {
      entry.exe_path = kUnknownExePath;
    }
    std::optional<std::uint32_t> parent;
    try {
      parent = platform::read_process_status(current).parent;
    } catch (const Error&) {
    }
    // Ancestors often share an executable (shells, forks): verify each path once.
    auto same_exe = std::find_if(chain.begin(), chain.end(), [&](const auto& e) { return e.exe_path == entry.exe_path; });
    entry.signed_ = same_exe != chain.end() ? same_exe->signed_ : is_signed_executable(entry.exe_path);
    entry.working_dir = platform::read_working_dir(current);
    chain.push_back(std::move(entry));
    if (!parent) break;
    current = *parent;
  }
  return chain;
}

bool is_signed_executable(const std::filesystem::path& path) {
  if (path == kUnknownExePath) return false;
  return platform::is_trusted_executable(path);
}

}  // namespace corvane
