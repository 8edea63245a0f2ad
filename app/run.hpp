// The program's run order: parse the command line, then mount in this process (foreground or
// background worker), launch a background worker and wait for it, or ask a mount to unmount.
// main_entry returns the exit code: 0 on success, 1 after "错误：…" on stderr, 2 for a refused
// command line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/mounted_fs.hpp"

namespace qoz::app {

struct RunDeps {
  FileSystemFactory file_system = unavailable_file_system();
  std::filesystem::path executable = "/proc/self/exe";  // started again as the worker
};

int main_entry(const std::vector<std::string>& args, const RunDeps& deps);

}  // namespace qoz::app
