#pragma once
// The project a command works on: always the current directory.

#include <filesystem>

#include "core/config/project_config.h"

namespace corvane::cli {

// The current working directory, or "." when the system cannot tell.
std::filesystem::path current_project_dir();

// Loads corvane.toml from `project_dir` (no search of parent folders). Any failure
// becomes "no corvane.toml found — run `corvane init` first" over the load error.
ProjectConfig load_project_config(const std::filesystem::path& project_dir);

}  // namespace corvane::cli
