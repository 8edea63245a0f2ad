#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/mounted_fs.hpp"
#include "app/run.hpp"

namespace {

// The mount's memory is its I/O buffer budget plus a small fixed part; what the allocator keeps
// beside that counts too. glibc gives each thread that allocates an arena of its own (up to eight
// per core) and keeps freed chunks in it, and it raises its mmap threshold to the largest block
// freed so far, so blocks of a few MiB end up held in many arenas at once: with sixteen writers the
// peak rose 60–75 MiB above the budget. Four arenas and a fixed threshold of 4 MiB (larger blocks
// come from mmap and go back when freed) keep it within the budget's margin at no cost in CPU per
// GiB written or read (bench/mount/writers.sh, ceiling.sh). Set before any thread starts.
void bound_allocator_arenas() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  bound_allocator_arenas();
  // A peer that went away (a worker that died, a closed terminal) shows up as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  qoz::app::RunDeps deps;
  deps.file_system = qoz::app::mount_file_system();
  return qoz::app::main_entry(args, deps);
}
