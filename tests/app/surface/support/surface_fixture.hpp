// The request surface over the core on the bridge fake, served by the host's operations without a
// kernel mount: tests drive `ops()` (the kernel's requests as the host translates them) or call
// the callbacks directly with the file system `fs()`.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "app/surface/callback_context.hpp"
#include "app/surface/callbacks.hpp"
#include "app/surface/core_wiring.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/core/support/fake_bridge.hpp"
#include "tests/core/support/fake_object_streams.hpp"

namespace qoz::app::surface::testing {

namespace fsp = platform::fsp;

struct SurfaceFixture : ::testing::Test {
  std::shared_ptr<fs::testing::FakeBridge> bridge = std::make_shared<fs::testing::FakeBridge>();
  fs::testing::FakeObjectStreams streams{bridge};
  std::shared_ptr<WinFspFileSystem> core;
  std::unique_ptr<CallbackContext> context;
  std::unique_ptr<fsp::FSP_FILE_SYSTEM_INTERFACE> table;
  fsp::FSP_FILE_SYSTEM* file_system = nullptr;

  // With `calls` absent the surface is served by the core itself.
  explicit SurfaceFixture(fs::FuseConfig config = {}, std::optional<CoreCalls> calls = CoreCalls{}) {
    config.bucket = "b";
    config.prefix = "p";
    auto file_system = std::make_shared<fs::FileSystem>(fs::new_fuse_dispatcher(config, bridge, 2));
    file_system->dispatcher.stream_openers = streams.openers();
    core = std::make_shared<WinFspFileSystem>(file_system,
                                              calls ? std::move(*calls) : core_calls_of(file_system->dispatcher));
    context = new_callback_context(core);
    table = new_file_system_interface(*core);
  }
  // The host goes first (no request reaches the core after), then the core ends as the unmount
  // ends it: the dispatcher, the aborts of the opens it abandoned, the bridge's runtime.
  ~SurfaceFixture() override {
    if (file_system != nullptr) fsp::FspFileSystemDelete(file_system);
    fs::testing::tear_down_core(core->core().dispatcher, [this] { bridge->runtime_.shutdown(); });
  }

  // Creates the host over the table as it stands (tests may replace members first).
  fsp::FSP_FILE_SYSTEM* fs() {
    if (file_system == nullptr) {
      fsp::FSP_FSCTL_VOLUME_PARAMS params{};
      params.Version = sizeof params;
      params.SectorSize = 4096;
      params.MaxComponentLength = 255;
      std::u16string device = u"WinFsp.Disk";
      EXPECT_EQ(fsp::FspFileSystemCreate(device.data(), &params, table.get(), &file_system), fsp::STATUS_SUCCESS);
      file_system->UserContext = context.get();
    }
    return file_system;
  }
  fsp::fuse3::FuseOps& ops() { return fs()->Host->ops(); }

  // A child of the root known to the core (no object behind it).
  std::uint64_t child(const std::string& name, std::uint8_t kind = fs::kind::file) {
    fs::ChildObservation obs;
    obs.mode = fs::ObservationMode::Local;
    obs.take_kernel_ref = true;
    obs.kind = kind;
    obs.query_epoch = fs::current_publish_epoch();
    auto made = fs::materialize_child_entry(*d().inode_table, fs::kRootIno, name, obs, [](std::uint64_t) { return false; });
    EXPECT_TRUE(made);
    return made ? made->ino : 0;
  }
  // A handle of the core's table for `ino` (open flags in the Windows C run-time numbering).
  std::uint64_t handle(std::uint64_t ino, std::int32_t open_flags, fs::HandleKind kind = fs::HandleKind::Reader) {
    auto record = std::make_shared<fs::HandleRecord>();
    record->resource.kind = kind;
    record->ino = ino;
    record->open_flags = open_flags;
    auto slot = d().handle_table->try_reserve_handle_slot();
    EXPECT_TRUE(slot);
    return fs::insert_handle(std::move(*slot), std::move(record));
  }
  // A file context for a handle, as a successful Open makes it.
  std::unique_ptr<WinFileContext> file_context(std::uint64_t ino, std::uint64_t fh, std::uint32_t granted) {
    auto file = std::make_unique<WinFileContext>();
    file->access = access_flags_from_granted(granted);
    file->ino = ino;
    file->fh = fh;
    return file;
  }
  const fs::FuseDispatcher& d() { return core->dispatcher(); }
};

}  // namespace qoz::app::surface::testing
