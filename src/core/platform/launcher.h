#pragma once
// Starting a program as a child that is held before its first instruction, so that
// the caller can record facts about it (its id, a launch grant) before it runs, and
// running it to completion. Nothing the program starts outlives the call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/secret.h"

namespace corvane::platform {

struct ChildProgram {
  // Absolute path of the file to execute; used as it is.
  std::filesystem::path executable;
  // The argument vector, argv[0] first. Each element reaches the program as exactly
  // one argument: nothing is joined, split or interpreted by a shell.
  std::vector<std::string> argv;
  // Variables added to (or replacing those of) this process's environment in the
  // child only. Values may be secrets; they never enter this process's environment.
  std::vector<std::pair<std::string, Secret>> environment;
};

// Whether `name` can be the name of an environment variable (non-empty, no "=" and
// no NUL), and whether `value` can be its value (no NUL).
bool valid_env_name(std::string_view name);
bool valid_env_value(std::string_view value);

// Runs `program` to completion and returns its exit code; a program ended by signal N
// gives 128 + N. Blocks the calling thread for the whole run.
//
// The child is created held: none of the program executes until `before_start`,
// called with the child's process id, has returned. If `before_start` throws, the
// child is killed without having executed anything and the error propagates. A
// program that cannot be executed fails the call with "starting '<path>'" over the
// system's reason.
//
// While the child runs, this process ignores interrupt and quit (the terminal sends
// them to the child as well) and forwards terminate and hang-up to the child. When the
// child has ended, every process it left behind is killed and reaped.
std::uint32_t run_program(const ChildProgram& program,
                          const std::function<void(std::uint32_t pid)>& before_start);

}  // namespace corvane::platform
