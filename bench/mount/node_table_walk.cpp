// The platform layer's node table after a walk of many files through a real mount: the toy file
// system of the platform tests behind the host, FILES files in folders of 1,000 (made in the toy,
// not through the mount), walked with lstat of every name. Prints the nodes the layer holds after
// the walk and after the kernel dropped its unused nodes (echo 2 > /proc/sys/vm/drop_caches, root
// only), the process's resident memory at each point, and how many inode numbers a second walk
// found changed (none should be). The heap in use after the walk, less that after drop_caches, is
// what the nodes cost (the walk's own record of the numbers stays in both). A measurement, not a test: run by hand.
// Usage: qoz_node_table_walk [FILES]   (default 100000; needs /dev/fuse and the right to mount)
#include <ftw.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/fsp/file_system.hpp"
#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/wide.hpp"
#include "tests/platform/support/toy_fs.hpp"

namespace {

using namespace qoz::platform::fsp;

std::map<std::string, ino_t> g_numbers;
std::size_t g_changed = 0;
bool g_first_walk = true;

int visit(const char* path, const struct stat* st, int /*type*/, struct FTW* /*ftw*/) {
  if (g_first_walk) {
    g_numbers[path] = st->st_ino;
  } else if (auto it = g_numbers.find(path); it == g_numbers.end() || it->second != st->st_ino) {
    ++g_changed;
  }
  return 0;
}

// The heap's bytes in use: the node table's share is what drop_caches gives back.
long heap_kib() { return static_cast<long>(::mallinfo2().uordblks / 1024); }

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool drop_caches() {
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "2\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  testing::ToyFs toy;
  constexpr std::size_t kPerFolder = 1000;
  std::uint64_t number = 1'000'000;
  for (std::size_t folder = 0; folder * kPerFolder < files; ++folder) {
    auto dir = std::make_shared<testing::ToyNode>();
    dir->directory = true;
    dir->mode = 0755;
    dir->index = number++;
    for (std::size_t i = folder * kPerFolder; i < std::min(files, (folder + 1) * kPerFolder); ++i) {
      auto file = std::make_shared<testing::ToyNode>();
      file->index = number++;
      dir->children[*utf8_to_utf16("file-" + std::to_string(i))] = std::move(file);
    }
    toy.change(u"\\", [&](testing::ToyNode& root) {
      root.children[*utf8_to_utf16("d" + std::to_string(folder))] = dir;
    });
  }

  char folder[] = "/tmp/qoz-node-walk-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  FSP_FILE_SYSTEM* fs = toy.create();
  FspLinuxMountOptions options;
  options.entry_timeout = 1;
  options.attr_timeout = 1;
  FspFileSystemSetLinuxMountOptions(fs, options);
  auto wide = *utf8_to_utf16(folder);
  if (FspFileSystemSetMountPoint(fs, wide.data()) != STATUS_SUCCESS) {
    std::fprintf(stderr, "the mount was refused\n");
    return 1;
  }
  FspFileSystemStartDispatcher(fs, 4);
  // The toy records every callback: its record is emptied before each reading of the memory.
  auto nodes = [&] {
    toy.clear_calls();
    return fs->Host->ops().nodes().size();
  };

  auto report = [&](const char* when) {
    const std::size_t held = nodes();
    std::printf("%-18s nodes %7zu, resident %6ld KiB, heap in use %6ld KiB\n", when, held, resident_kib(),
                heap_kib());
  };
  std::printf("files %zu\n", files);
  report("before the walk:");
  ::nftw(folder, visit, 64, FTW_PHYS);
  report("after the walk:");
  if (drop_caches()) {
    ::usleep(200'000);  // the kernel's forgets arrive as requests
    report("after drop_caches:");
  } else {
    std::printf("drop_caches: not allowed here (run as root)\n");
  }
  g_first_walk = false;
  ::nftw(folder, visit, 64, FTW_PHYS);
  std::printf("%-18s nodes %7zu, inode numbers changed: %zu of %zu\n", "second walk:", nodes(), g_changed,
              g_numbers.size());

  ::umount2(folder, 0);
  FspFileSystemStopDispatcher(fs);
  FspFileSystemDelete(fs);
  ::rmdir(folder);
  return g_changed == 0 ? 0 : 2;
}
