#include <string>
#include <vector>

#include "app/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return qoz::app::main_entry(args, qoz::app::RunDeps{});
}
