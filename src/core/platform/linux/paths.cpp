/*
 * Picks the data, runtime and socket locations from environment variables, where an empty value
 * counts as unset, falling back to fixed locations.
 */
#include "core/platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/base/error.h"

namespace corvane::platform {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> data_dir_if_known() {
  // APPDATA wins, then an absolute XDG_DATA_HOME; a relative one is skipped so HOME decides. With
  // none usable the result is empty and data_dir throws.
  if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata) / "Corvane";
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->front() == '/')
    return std::filesystem::path(*xdg) / "Corvane";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "share" / "Corvane";
  return std::nullopt;
}

std::filesystem::path data_dir() {
  if (auto dir = data_dir_if_known()) return *dir;
  throw Error("environment variable not found").with_context("APPDATA env var not set");
}

std::filesystem::path system_policy_path() {
  if (auto pd = env("ProgramData")) return std::filesystem::path(*pd) / "Corvane" / "policy.toml";
  return "/etc/corvane/policy.toml";
}

std::filesystem::path runtime_dir() {
  if (auto xdg = env("XDG_RUNTIME_DIR")) return std::filesystem::path(*xdg) / "corvane";
  // Without XDG_RUNTIME_DIR the folder is per user by uid: uid 1000 gives /tmp/corvane-1000.
  return std::filesystem::path("/tmp") / ("corvane-" + std::to_string(::getuid()));
}

std::filesystem::path runtime_socket_path() {
  // An explicit socket variable is used as given, with no file name appended.
  if (auto p = env("CORVANE_RUNTIME_SOCKET")) return *p;
  return runtime_dir() / "corvane-runtime.sock";
}

std::filesystem::path control_socket_path() {
  if (auto p = env("CORVANE_CONTROL_SOCKET")) return *p;
  return runtime_dir() / "corvane-control.sock";
}

}  // namespace corvane::platform
