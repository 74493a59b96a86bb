/*
 * Takes the project to be the current directory and loads its corvane.toml, adding an instruction
 * to run init on top of any load failure.
 */
#include "cli/project.h"

#include <system_error>

#include "core/base/error.h"

namespace corvane::cli {

std::filesystem::path current_project_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return ".";
  return dir;
}

ProjectConfig load_project_config(const std::filesystem::path& project_dir) {
  return with_context("no corvane.toml found \xe2\x80\x94 run `corvane init` first",
                      [&] { return ProjectConfig::load(project_dir); });
}

}  // namespace corvane::cli
