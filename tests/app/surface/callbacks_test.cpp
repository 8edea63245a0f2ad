// The guard, the file contexts and the callbacks served today, through the host's operations
// (no kernel mount) over the core on the bridge fake.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/surface/callback_guard.hpp"
#include "app/surface/pending_response.hpp"
#include "base/log_capture.hpp"
#include "core/lookup/core_statfs.hpp"
#include <fcntl.h>
#include "tests/app/surface/support/surface_fixture.hpp"

namespace qoz::app::surface {
namespace {

using testing::SurfaceFixture;
namespace fsp = platform::fsp;

TEST(CallbackGuard, NumbersRequestsAndLogsFailuresThatMatter) {
  base::log::LogCapture capture("debug");
  NTSTATUS seen = 0;
  const NTSTATUS denied = callback_guard("Open", [] { return fsp::STATUS_ACCESS_DENIED; });
  const NTSTATUS pending = callback_guard("Read", [] { return fsp::STATUS_PENDING; });
  seen = callback_guard("GetFileInfo", [] { return fsp::STATUS_FILE_INVALID; });
  EXPECT_EQ(denied, fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(pending, fsp::STATUS_PENDING);
  EXPECT_EQ(seen, fsp::STATUS_FILE_INVALID);

  auto returns = capture.events();
  std::vector<std::string> ids, statuses;
  for (const auto& e : returns) {
    if (e.message == "WinFsp 回调开始") ids.push_back(*e.field("req_id"));
    if (e.message == "WinFsp 回调返回") statuses.push_back(*e.field("status"));
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::stoull(ids[1]), std::stoull(ids[0]) + 1);
  EXPECT_EQ(std::stoull(ids[2]), std::stoull(ids[0]) + 2);
  EXPECT_EQ(statuses, (std::vector<std::string>{"0xC0000022", "0x00000103", "0xC0000098"}));
  EXPECT_EQ(capture.count("WinFsp 回调失败"), 1u) << "only the file-invalid status is an ERROR";
  EXPECT_EQ(capture.events().back().field("callback"), "GetFileInfo");

  capture.clear();
  const NTSTATUS thrown = callback_guard("Write", []() -> NTSTATUS { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown, fsp::STATUS_NONCONTINUABLE_EXCEPTION);
  EXPECT_EQ(capture.count("WinFsp 回调发生 panic"), 1u);
  EXPECT_EQ(capture.count("WinFsp 回调返回"), 0u);
}

// The request's span is a debug span of the callbacks' target: a warning written inside a callback
// carries it only where debug lines of that target are written.
TEST(CallbackGuard, RequestSpanShowsOnlyWhereDebugIsWritten) {
  const std::pair<std::string_view, bool> rows[] = {
      {"info", false}, {"debug", true}, {"info,qoz_fsp::windows=debug", true}, {"debug,qoz_fsp=info", false}};
  for (const auto& [directives, shown] : rows) {
    base::log::LogCapture capture(directives);
    callback_guard("Open", [] {
      QLOG(warn, "qoz_fuse_lite::fuse_dispatcher::core_open", "open waited");
      return fsp::STATUS_SUCCESS;
    });
    const auto warned = capture.with_target("qoz_fuse_lite::fuse_dispatcher::core_open");
    ASSERT_EQ(warned.size(), 1u) << directives;
    EXPECT_EQ(warned[0].line.find(" WARN winfsp_request{req_id=") != std::string::npos, shown) << warned[0].line;
    EXPECT_EQ(warned[0].field("callback") == std::optional<std::string>("Open"), shown) << directives;
  }
}

TEST(CallbackContexts, AccessFlagsFromGrantedRights) {
  struct Row {
    std::uint32_t granted;
    AccessFlags flags;
  };
  const Row rows[] = {
      {fsp::FILE_APPEND_DATA, {.write = true, .append_only = true}},
      {fsp::GENERIC_WRITE,
       {.write = true, .write_data = true, .write_attributes = true, .change_reparse = true}},
      {fsp::FILE_WRITE_ATTRIBUTES, {.write_attributes = true, .change_reparse = true}},
      {fsp::FILE_READ_DATA | fsp::WRITE_DAC, {.read = true, .write_dac = true}},
      {fsp::FILE_APPEND_DATA | fsp::FILE_WRITE_DATA,
       {.write = true, .write_data = true, .change_reparse = true}},
      {fsp::GENERIC_ALL,
       {true, true, true, true, true, true, true, false}},
  };
  for (const Row& row : rows) EXPECT_EQ(access_flags_from_granted(row.granted), row.flags) << std::hex << row.granted;
}

TEST(CallbackContexts, WideNamesUpTo1025Units) {
  std::u16string ok(1025, u'a');
  EXPECT_EQ(read_wide_name(ok.c_str())->size(), 1025u);
  std::u16string too_long(1026, u'a');
  EXPECT_EQ(read_wide_name(too_long.c_str()).error(), fsp::STATUS_NAME_TOO_LONG);
  EXPECT_TRUE(read_wide_name(u"")->empty());
}

struct SurfaceTest : SurfaceFixture {};

TEST_F(SurfaceTest, LockWaitsForPendingRequestsAndPoisonsOnFailure) {
  WinFileContext file;
  auto in_flight = file.pending->try_add();
  std::atomic<bool> answered{false};
  std::atomic<bool> locked_after_answer{false};
  std::thread waiter([&] {
    auto guard = lock_file_context(fs(), &file);
    ASSERT_TRUE(guard);
    locked_after_answer = answered.load();
  });
  answered = true;
  in_flight.reset();
  waiter.join();
  EXPECT_TRUE(locked_after_answer.load()) << "a synchronous callback waits for the file's pending request";

  const NTSTATUS thrown = callback_guard("SetBasicInfo", [&]() -> NTSTATUS {
    auto guard = lock_file_context(fs(), &file);
    throw std::runtime_error("failure while holding the context");
  });
  EXPECT_EQ(thrown, fsp::STATUS_NONCONTINUABLE_EXCEPTION);
  EXPECT_EQ(lock_file_context(fs(), &file).error(), fsp::STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(lock_file_context(fs(), nullptr).error(), fsp::STATUS_INVALID_PARAMETER);
}

TEST_F(SurfaceTest, VolumeInfoThroughTheHostAndAfterStop) {
  auto statfs = ops().statfs();
  ASSERT_TRUE(statfs) << statfs.error();
  EXPECT_EQ(statfs->f_bsize, 4096u);
  EXPECT_EQ(statfs->f_blocks, fs::kDefaultStatfs.blocks);

  fsp::FSP_FSCTL_VOLUME_INFO info{};
  ASSERT_EQ(table->GetVolumeInfo(fs(), &info), fsp::STATUS_SUCCESS);
  EXPECT_EQ(info.VolumeLabelLength, 6);
  EXPECT_EQ(std::u16string(info.VolumeLabel, 3), u"QOZ");
  EXPECT_EQ(info.TotalSize, fs::kDefaultStatfs.blocks * 4096);

  // A stopped scheduler: the size is unknown, which is an error, not a volume of size 0.
  d().scheduler->stop_scheduler();
  info = {};
  {
    base::log::LogCapture capture("warn");
    EXPECT_EQ(table->GetVolumeInfo(fs(), &info), fsp::STATUS_CANCELLED);
    EXPECT_EQ(capture.count("Windows 容量查询未获准入，返回未知容量"), 1u);
  }
  EXPECT_FALSE(ops().statfs());
  EXPECT_EQ(table->SetVolumeLabel(fs(), nullptr, nullptr), fsp::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(table->GetVolumeInfo(nullptr, &info), fsp::STATUS_INVALID_PARAMETER);
}

// A space whose quota cannot be read: the volume query fails with the core's error, and the
// surface warns about it as about a refused submission.
struct SpaceSurfaceTest : SurfaceFixture {
  static fs::FuseConfig space_config() {
    fs::FuseConfig config;
    config.storage_type = fs::StorageType::jov;
    return config;
  }
  SpaceSurfaceTest() : SurfaceFixture(space_config()) {}
};

TEST_F(SpaceSurfaceTest, AFailedQuotaQueryIsWarnedAndAnswersItsError) {
  fsp::FSP_FSCTL_VOLUME_INFO info{};
  base::log::LogCapture capture("warn");
  EXPECT_EQ(table->GetVolumeInfo(fs(), &info), fsp::STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(bridge->quota_calls.load(), 1);
  EXPECT_EQ(capture.count("Windows 容量查询未获准入，返回未知容量"), 1u);
}

// Asynchronous answers through the host: a test Open makes a context, a test Read submits work
// that answers later from the runtime.
struct PendingTest : SurfaceFixture {
  static inline PendingTest* current = nullptr;
  std::promise<void> release_read;
  std::shared_future<void> released = release_read.get_future().share();

  struct FillWork {
    PendingResponse response;
    std::shared_ptr<base::Semaphore> request_lock;
    std::shared_future<void> released;
    base::log::Span span;  // none: the task runs outside any span
    static boost::asio::awaitable<void> run(FillWork self, fs::RequestContextPtr) {
      auto permit = co_await base::Semaphore::acquire_owned(self.request_lock);
      self.released.wait();
      std::memset(self.response.buffer(), 'x', self.response.length());
      self.response.answer(fsp::STATUS_SUCCESS, self.response.length());
    }
  };

  PendingTest() {
    current = this;
    table->Open = [](fsp::FSP_FILE_SYSTEM*, fsp::PWSTR, fsp::UINT32, fsp::UINT32 granted, fsp::PVOID* pcontext,
                     fsp::FSP_FSCTL_FILE_INFO* info) -> NTSTATUS {
      auto* file = new WinFileContext();
      file->access = access_flags_from_granted(granted);
      file->ino = 1;
      *pcontext = file;
      *info = {};
      info->FileAttributes = fsp::FILE_ATTRIBUTE_NORMAL;
      return fsp::STATUS_SUCCESS;
    };
    // Closes the test contexts (no core handle behind them).
    table->Close = [](fsp::FSP_FILE_SYSTEM*, fsp::PVOID pcontext) -> NTSTATUS {
      std::unique_ptr<WinFileContext> file(static_cast<WinFileContext*>(pcontext));
      file->pending->wait_idle();
      return fsp::STATUS_SUCCESS;
    };
    table->Read = [](fsp::FSP_FILE_SYSTEM* fs, fsp::PVOID pcontext, fsp::PVOID buffer, fsp::UINT64, fsp::ULONG length,
                     fsp::ULONG* transferred) -> NTSTATUS {
      auto snapshot = snapshot_file_context(fs, pcontext);
      if (!snapshot) return snapshot.error();
      *transferred = 0;
      auto response = capture_pending_response(fs, buffer, length, std::move(snapshot->file_pending));
      if (!response) return response.error();
      FillWork work{std::move(*response), snapshot->request_lock, current->released, {}};
      return submit_pending(*snapshot->core, AsyncKind::read, make_async_task(std::move(work)));
    };
  }

  std::future<fsp::fuse3::Result<std::string>> read(std::uint64_t fh, std::size_t size) {
    auto promise = std::make_shared<std::promise<fsp::fuse3::Result<std::string>>>();
    auto future = promise->get_future();
    ops().read(fh, size, 0, [promise](fsp::fuse3::Result<std::span<const std::byte>> data) {
      if (!data) return promise->set_value(std::unexpected(data.error()));
      promise->set_value(std::string(reinterpret_cast<const char*>(data->data()), data->size()));
    });
    return future;
  }
};

TEST_F(PendingTest, AnswersLaterAndCountsUntilAnswered) {
  auto fh = ops().open(1, O_RDONLY);
  ASSERT_TRUE(fh);
  auto first = read(*fh, 4);
  auto second = read(*fh, 2);
  EXPECT_EQ(context->pending->count(), 2u) << "both reads are pending on the mount";
  release_read.set_value();
  EXPECT_EQ(first.get().value(), "xxxx");
  EXPECT_EQ(second.get().value(), "xx");
  context->pending->wait_idle();
  EXPECT_TRUE(ops().release(*fh));
}

TEST_F(PendingTest, RefusedTaskIsAnsweredOnceAndUncounted) {
  base::log::LogCapture capture("warn");
  auto fh = ops().open(1, O_RDONLY);
  ASSERT_TRUE(fh);
  d().scheduler->stop_scheduler();
  auto refused = read(*fh, 4).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EIO);
  EXPECT_EQ(context->pending->count(), 0u);
  EXPECT_EQ(capture.count("WinFsp 异步提交失败，挂起响应已由 RAII 完成"), 1u);
  EXPECT_EQ(capture.events().back().field("status"), "-1073741591");
  release_read.set_value();
  EXPECT_TRUE(ops().release(*fh));
}

TEST_F(PendingTest, ReadOutsideACallbackIsRefusedAndUncounted) {
  auto fh = ops().open(1, O_WRONLY);
  ASSERT_TRUE(fh);
  // Called directly, not by the host: there is no request to answer later.
  WinFileContext outside;
  std::byte buffer[4];
  fsp::ULONG transferred = 7;
  EXPECT_EQ(table->Read(fs(), &outside, buffer, 0, 4, &transferred), fsp::STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(outside.pending->count(), 0u) << "the file's count is undone";
  EXPECT_EQ(context->pending->count(), 0u);
  release_read.set_value();
  EXPECT_TRUE(ops().release(*fh));
}

}  // namespace
}  // namespace qoz::app::surface
