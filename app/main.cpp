#include <csignal>
#include <string>
#include <vector>

#include "app/mounted_fs.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) {
  // A peer that went away (a worker that died, a closed terminal) shows up as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  qoz::app::RunDeps deps;
  deps.file_system = qoz::app::mount_file_system();
  return qoz::app::main_entry(args, deps);
}
