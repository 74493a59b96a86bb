/*
 * Resolves the program a run names to an absolute executable, builds the child's arguments and
 * environment, and starts it through the platform layer while recording a launch grant for it. The
 * same resolved path feeds the signature check, the grant's exe_path and the child's executable.
 * The grant is filled in before the run and completed with the child's pid and creation time in
 * run_program's callback, where a GrantGuard is also created that lives until launch_blocking
 * returns or throws.
 */
#include "cli/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "cli/runtime.h"
#include "core/base/error.h"
#include "core/base/random.h"
#include "core/identity/identity.h"
#include "core/platform/launcher.h"
#include "core/platform/paths.h"

namespace corvane::cli {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path(const fs::path& path, int* err = nullptr) {
  // With a null buffer realpath allocates the result with malloc, so it is copied into a path and
  // freed before returning.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular executable file passes; access checks execute
  // permission for the real user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

platform::ChildProgram child_program(const LaunchRequest& request, fs::path executable) {
  // argv[0] is the program as the user typed it, not the resolved path; the request's args follow
  // it in order.
  platform::ChildProgram child{std::move(executable), {request.program}, request.environment};
  child.argv.insert(child.argv.end(), request.args.begin(), request.args.end());
  bool socket_named = false;
  for (const auto& var : child.environment) socket_named = socket_named || var.first == kRuntimeSocketVariable;
  // A runtime socket variable already set through the request's environment wins; otherwise the
  // request's socket, or the platform default when it is empty, is added.
  if (!socket_named) {
    fs::path socket = request.runtime_socket.empty() ? platform::runtime_socket_path() : request.runtime_socket;
    child.environment.emplace_back(kRuntimeSocketVariable, Secret(std::string_view(socket.native())));
  }
  return child;
}

}  // namespace

fs::path resolve_program(std::string_view program) {
  if (program.find('/') != std::string_view::npos) {
    int err = 0;
    if (auto resolved = real_path(fs::path(program), &err)) return *resolved;
    throw Error::os(fmt::format("canonicalizing '{}'", program), err);
  }
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "";
  // An empty program skips the search and reaches the "could not find" error.
  while (!program.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Empty and relative entries stand for the current directory: a file dropped
    // into the project must never run under the project's grant by its bare name.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / program;
      if (is_executable_file(candidate)) {
        if (auto resolved = real_path(candidate)) return *resolved;
      }
    }
    // With PATH "/usr/bin::bin", "/usr/bin" is tried, the empty and "bin" entries are skipped, and
    // the last entry ends the loop here.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw error("could not find '{}' in PATH", program);
}

std::uint32_t launch_blocking(const LaunchRequest& request, GrantTable& grants) {
  fs::path executable = resolve_program(request.program);
  if (request.require_signed && !is_signed_executable(executable)) {
    throw error("signature_invalid: {}", executable.string());
  }

  LaunchGrant grant;
  grant.exe_path = executable;
  grant.working_dir = working_dir();
  grant.allowed_secrets = {request.allowed_secrets.begin(), request.allowed_secrets.end()};
  grant.session_id = request.session_id;

  std::optional<GrantGuard> guard;  // declared before the run: removes the grant on every path
  return platform::run_program(child_program(request, executable), [&](std::uint32_t pid) {
    auto created = process_creation_time(pid);
    if (!created) throw Error("reading the creation time of the child process");
    grant.grant_id = new_uuid_v4();
    grant.pid = pid;
    grant.process_created_at = *created;
    grant.granted_at = std::chrono::system_clock::now();
    grants.insert(grant);
    guard.emplace(grants, pid, *created);
  });
}

asio::awaitable<std::uint32_t> launch(LaunchRequest request) {
  // The default argument sends the grant into GrantTable::global().
  co_return co_await run_blocking([&request] { return launch_blocking(request); });
}

}  // namespace corvane::cli
