// Read and Write of open files through the surface's rules, over data calls that keep the file's
// bytes in memory and record every core write.
#include "app/surface/read_write.hpp"

#include <fcntl.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "tests/app/surface/support/surface_fixture.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

constexpr std::int32_t kReadOnly = 0, kWriteOnly = 1, kReadWrite = 2;

struct FakeData {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<std::byte>> files;
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;  // (offset, size) per core write
  int fail_write_call = -1;                                   // this call (0-based) fails with ENOSPC
  std::size_t short_write = 0;                                // when not 0: every write takes at most this
  std::vector<bool> caller_completes;                         // per core write
  std::vector<std::string> order;                             // "read" / "write", as the core got them
  std::vector<bool> read_caller_completes;                    // per core read
  std::map<std::uint64_t, std::vector<bool>> read_here_by_file;  // the same, per file
  std::shared_future<void> hold_reads;                        // when valid: reads wait for it
  std::optional<std::promise<void>> read_held;                // set when a read starts waiting for it
  std::optional<std::uint64_t> hold_only;                     // when set: only reads of this file wait
  bool log_writes = false;  // every core write hops through its executor, then logs "core write"

  CoreCalls calls() {
    CoreCalls c;
    c.read = [this](std::uint64_t ino, std::uint64_t, std::uint64_t offset, fs::ReadDestination into)
        -> boost::asio::awaitable<std::expected<std::size_t, fs::FsError>> {
      if (hold_reads.valid() && (!hold_only || *hold_only == ino)) {
        {
          std::lock_guard lock(mutex);
          if (read_held) read_held->set_value();
          read_held.reset();
        }
        hold_reads.wait();
      }
      std::lock_guard lock(mutex);
      order.emplace_back("read");
      read_caller_completes.push_back(into.caller_completes);
      read_here_by_file[ino].push_back(into.caller_completes);
      const auto& content = files[ino];
      if (offset >= content.size()) co_return 0;
      const auto n = std::min<std::uint64_t>(content.size() - offset, into.bytes.size());
      std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), n, into.bytes.begin());
      co_return n;
    };
    c.write = [this](std::uint64_t ino, std::uint64_t, std::uint64_t offset, fs::WriteData source)
        -> boost::asio::awaitable<std::expected<std::uint32_t, fs::FsError>> {
      if (log_writes) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        QLOG(debug, "qoz_test::core_write", "core write", base::log::kv("offset", offset));
      }
      std::lock_guard lock(mutex);
      order.emplace_back("write");
      caller_completes.push_back(source.caller_completes);
      const auto data = source.bytes;
      if (static_cast<int>(writes.size()) == fail_write_call) {
        writes.emplace_back(offset, data.size());
        co_return std::unexpected(fs::FsError::errno_value(fs::err::enospc));
      }
      writes.emplace_back(offset, data.size());
      const std::size_t n = short_write != 0 ? std::min(short_write, data.size()) : data.size();
      auto& content = files[ino];
      if (content.size() < offset + n) content.resize(offset + n);
      std::copy_n(data.begin(), n, content.begin() + offset);
      co_return static_cast<std::uint32_t>(n);
    };
    c.getattr_info = [this](std::uint64_t ino)
        -> boost::asio::awaitable<std::expected<fs::WindowsFileInfo, fsp::NTSTATUS>> {
      std::lock_guard lock(mutex);
      fs::WindowsFileInfo info;
      info.file_size = files[ino].size();
      info.index_number = ino;
      co_return info;
    };
    return c;
  }
};

struct DataHolder {
  FakeData data;
};

// DataHolder comes first, so the data calls exist when the surface is built.
struct ReadWriteTest : DataHolder, testing::SurfaceFixture {
  ReadWriteTest() : SurfaceFixture(fs::FuseConfig{}, data.calls()) {}
  ~ReadWriteTest() override {
    if (file_system != nullptr) fsp::FspFileSystemDelete(std::exchange(file_system, nullptr));
  }

  template <class T>
  T run(boost::asio::awaitable<T> step) {
    auto result = base::block_on(bridge->runtime(), std::move(step));
    EXPECT_TRUE(result);
    return std::move(*result);
  }
  std::expected<std::uint32_t, NTSTATUS> write(std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                               std::size_t size, bool eof = false, bool constrained = false) {
    auto bytes = std::make_shared<const std::vector<std::byte>>(size, std::byte{'w'});
    return run(win_write(*core, ino, fh, offset, fs::WriteData{bytes, std::span(*bytes)}, eof, constrained));
  }
  void set_size(std::uint64_t ino, std::size_t size) { data.files[ino].assign(size, std::byte{'a'}); }
  std::expected<std::uint32_t, NTSTATUS> read(std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                              std::size_t length) {
    auto buffer = std::make_shared<std::vector<std::byte>>(length);
    return run(win_read(*core, ino, fh, offset, fs::ReadDestination{buffer, std::span<std::byte>(*buffer), nullptr}));
  }
};

TEST_F(ReadWriteTest, ReadsUntilTheEnd) {
  const auto ino = child("f");
  const auto fh = handle(ino, kReadOnly);
  set_size(ino, 4196);
  EXPECT_EQ(read(ino, fh, 4096, 4096), 100u) << "a read crossing the end is short";
  EXPECT_EQ(read(ino, fh, 4196, 4096).error(), fsp::STATUS_END_OF_FILE);
  EXPECT_EQ(read(ino, fh, 9000, 0), 0u) << "length 0 succeeds anywhere";
}

TEST_F(ReadWriteTest, HandleChecks) {
  const auto file = child("f");
  const auto link = child("l", fs::kind::symlink);
  const auto writer = handle(file, kWriteOnly);
  const auto reader = handle(file, kReadOnly);
  const auto lazy = handle(file, kReadWrite, fs::HandleKind::Directory);
  const auto other = child("g");
  EXPECT_EQ(check_handle_for_read(*core, file, writer), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(check_handle_for_read(*core, file, reader), fsp::STATUS_SUCCESS);
  EXPECT_EQ(check_handle_for_read(*core, file, 999), fsp::STATUS_INVALID_HANDLE);
  EXPECT_EQ(check_handle_for_read(*core, other, reader), fsp::STATUS_INVALID_HANDLE);
  EXPECT_EQ(check_handle_for_read(*core, file, lazy), fsp::STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(check_handle_for_read(*core, link, reader), fsp::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(check_handle_for_size_change(*core, file, reader), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(check_handle_for_size_change(*core, other, writer), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(check_handle_for_size_change(*core, file, 999), fsp::STATUS_INVALID_HANDLE);
  EXPECT_EQ(check_handle_for_size_change(*core, link, writer), fsp::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(check_handle_for_size_change(*core, file, writer), fsp::STATUS_SUCCESS);
}

TEST_F(ReadWriteTest, LargeWritesGoInSixteenMebibyteChunks) {
  const auto ino = child("f");
  const auto fh = handle(ino, kWriteOnly);
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(*write(ino, fh, 1000, 40 * kMiB), 40 * kMiB);
  EXPECT_EQ(data.writes, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                             {1000, 16 * kMiB}, {1000 + 16 * kMiB, 16 * kMiB}, {1000 + 32 * kMiB, 8 * kMiB}}));

  // Each chunk is taken from its own place of the caller's bytes.
  auto pattern = std::make_shared<std::vector<std::byte>>(40 * kMiB);
  for (std::size_t i = 0; i < pattern->size(); ++i) (*pattern)[i] = static_cast<std::byte>(i * 7 + i / 4099);
  EXPECT_EQ(*run(win_write(*core, ino, fh, 1000, fs::WriteData{pattern, std::span(*pattern)}, false, false)),
            40 * kMiB);
  EXPECT_TRUE(std::equal(pattern->begin(), pattern->end(), data.files[ino].begin() + 1000));
  data.writes.clear();

  // A later chunk fails: success with what was written, and one WARN line.
  base::log::LogCapture capture("warn");
  data.writes.clear();
  data.fail_write_call = 1;
  EXPECT_EQ(*write(ino, fh, 1000, 40 * kMiB), 16 * kMiB);
  EXPECT_EQ(data.writes.size(), 2u);
  ASSERT_EQ(capture.count("Windows 分块写入后发生错误，返回已写字节数"), 1u);
  EXPECT_EQ(capture.events().back().field("written"), std::to_string(16 * kMiB));

  // The first chunk fails: its status, no WARN.
  capture.clear();
  data.writes.clear();
  data.fail_write_call = 0;
  EXPECT_EQ(write(ino, fh, 1000, 40 * kMiB).error(), fsp::STATUS_DISK_FULL);
  EXPECT_EQ(capture.count("Windows 分块写入后发生错误"), 0u);

  // A short core write ends the request with what was written.
  data.writes.clear();
  data.fail_write_call = -1;
  data.short_write = 10;
  EXPECT_EQ(*write(ino, fh, 0, 20 * kMiB), 10u);
  EXPECT_EQ(data.writes.size(), 1u);
}

TEST_F(ReadWriteTest, EndOfFileAndConstrainedWrites) {
  const auto ino = child("f");
  const auto fh = handle(ino, kReadWrite);
  struct Row {
    std::size_t size_before;
    std::uint64_t offset;
    std::size_t length;
    bool eof;
    bool constrained;
    std::uint32_t written;
    std::uint64_t written_at;  // offset of the core write, when there is one
  };
  const Row rows[] = {
      {10, 0, 5, true, false, 5, 10},      // at the end, whatever Offset says
      {120, 50, 100, false, true, 70, 50},  // never extends the file
      {120, 120, 100, false, true, 0, 0},
      {120, 500, 100, false, true, 0, 0},
      {10, 0, 5, true, true, 0, 0},
      {10, 3, 0, false, false, 0, 0},       // length 0: no core write
  };
  for (const Row& row : rows) {
    set_size(ino, row.size_before);
    data.writes.clear();
    EXPECT_EQ(*write(ino, fh, row.offset, row.length, row.eof, row.constrained), row.written) << row.offset;
    if (row.written == 0) {
      EXPECT_TRUE(data.writes.empty());
    } else {
      ASSERT_EQ(data.writes.size(), 1u);
      EXPECT_EQ(data.writes[0].first, row.written_at);
    }
  }
}

TEST_F(ReadWriteTest, ReadOnlyMountRefusesWrites) {
  fs::FuseConfig config;
  config.ro = true;
  FakeData other;
  struct Harness : testing::SurfaceFixture {
    using SurfaceFixture::SurfaceFixture;
    void TestBody() override {}
  } ro(config, other.calls());
  const auto ino = ro.child("f");
  const auto fh = ro.handle(ino, kReadWrite);
  auto bytes = std::make_shared<const std::vector<std::byte>>(4);
  auto result = base::block_on(ro.bridge->runtime(),
                               win_write(*ro.core, ino, fh, 0, fs::WriteData{bytes, std::span(*bytes)}, false, false));
  EXPECT_EQ(result->error(), fsp::STATUS_MEDIA_WRITE_PROTECTED);
}

// The file a test Open of the host hands out a context for.
std::uint64_t g_open_ino = 0, g_open_fh = 0;

// A test Open that hands out a context for (g_open_ino, g_open_fh), and the Close that drops it.
void use_test_open_and_close(fsp::FSP_FILE_SYSTEM_INTERFACE& table) {
  table.Open = [](fsp::FSP_FILE_SYSTEM*, fsp::PWSTR, fsp::UINT32, fsp::UINT32 granted, fsp::PVOID* pcontext,
                  fsp::FSP_FSCTL_FILE_INFO* info) -> NTSTATUS {
    auto* file = new WinFileContext();
    file->access = access_flags_from_granted(granted);
    file->ino = g_open_ino;
    file->fh = g_open_fh;
    *pcontext = file;
    *info = {};
    return fsp::STATUS_SUCCESS;
  };
  table.Close = [](fsp::FSP_FILE_SYSTEM*, fsp::PVOID pcontext) -> NTSTATUS {
    std::unique_ptr<WinFileContext> file(static_cast<WinFileContext*>(pcontext));
    file->pending->wait_idle();
    return fsp::STATUS_SUCCESS;
  };
}

// Through the host: a test Open hands out a context for a core handle; Read and Write are the
// surface's callbacks.
TEST_F(ReadWriteTest, ThroughTheHost) {
  const auto ino = g_open_ino = child("f");
  g_open_fh = handle(ino, kReadWrite);
  use_test_open_and_close(*table);
  ASSERT_NE(table->Read, nullptr);
  ASSERT_NE(table->Write, nullptr);

  auto opened = ops().open(1, O_RDWR);
  ASSERT_TRUE(opened);
  std::promise<fsp::fuse3::Result<std::size_t>> wrote;
  const std::string text = "hello";
  ops().write(*opened, std::as_bytes(std::span(text)), 0, [&](auto n) { wrote.set_value(n); });
  EXPECT_EQ(wrote.get_future().get().value(), 5u);

  std::promise<std::string> got;
  ops().read(*opened, 100, 0, [&](fsp::fuse3::Result<std::span<const std::byte>> bytes) {
    got.set_value(bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "error");
  });
  EXPECT_EQ(got.get_future().get(), "hello");

  std::promise<std::size_t> at_end;
  ops().read(*opened, 100, 5, [&](fsp::fuse3::Result<std::span<const std::byte>> bytes) {
    at_end.set_value(bytes ? bytes->size() : 999);
  });
  EXPECT_EQ(at_end.get_future().get(), 0u) << "the end of the file reads as 0 bytes";
  EXPECT_TRUE(ops().release(*opened));
  // A request's count is given back just after its answer went out: wait for the last one.
  context->pending->wait_idle();
  EXPECT_EQ(context->pending->count(), 0u);

  auto read_only = ops().open(1, O_RDONLY);
  ASSERT_TRUE(read_only);
  std::promise<int> refused;
  ops().write(*read_only, std::as_bytes(std::span(text)), 0, [&](auto n) { refused.set_value(n ? 0 : n.error()); });
  EXPECT_EQ(refused.get_future().get(), EACCES) << "a handle without write access is refused at once";
  EXPECT_TRUE(ops().release(*read_only));
}

// A read or write with no earlier request of its file in flight is served on the thread that
// received it: answered before the host's call returns, the stream called in the caller's own
// coroutine. Behind a request of the same file still in flight (a read served on another thread
// and waiting in the core) a write takes the task path and keeps its turn.
TEST_F(ReadWriteTest, ReadsAndWritesAreServedOnTheReceivingThreadUnlessAnEarlierRequestIsInFlight) {
  g_open_ino = child("f");
  g_open_fh = handle(g_open_ino, kReadWrite);
  use_test_open_and_close(*table);
  auto opened = ops().open(1, O_RDWR);
  ASSERT_TRUE(opened);
  const std::string text = "hello";
  base::log::LogCapture capture("debug");
  data.log_writes = true;

  std::optional<std::thread::id> answered_on;
  std::size_t answered = 0;
  ops().write(*opened, std::as_bytes(std::span(text)), 0, [&](fsp::fuse3::Result<std::size_t> n) {
    answered_on = std::this_thread::get_id();
    answered = n.value_or(0);
  });
  ASSERT_TRUE(answered_on) << "write answered before the call returned";
  EXPECT_EQ(*answered_on, std::this_thread::get_id());
  EXPECT_EQ(answered, 5u);
  EXPECT_EQ(data.caller_completes, std::vector<bool>{true});

  answered_on.reset();
  std::string read_back;
  ops().read(*opened, 100, 0, [&](fsp::fuse3::Result<std::span<const std::byte>> bytes) {
    answered_on = std::this_thread::get_id();
    if (bytes) read_back.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  });
  ASSERT_TRUE(answered_on) << "read answered before the call returned";
  EXPECT_EQ(*answered_on, std::this_thread::get_id());
  EXPECT_EQ(read_back, text);
  EXPECT_EQ(data.read_caller_completes, std::vector<bool>{true});

  // A read of the file, served on the thread that received it, waits in the core; a write
  // received meanwhile must not overtake it.
  std::promise<void> release;
  data.hold_reads = release.get_future().share();
  auto held = data.read_held.emplace().get_future();
  std::promise<std::size_t> read_done;
  std::thread reader([&] {
    ops().read(*opened, 100, 0, [&](fsp::fuse3::Result<std::span<const std::byte>> bytes) {
      read_done.set_value(bytes ? bytes->size() : 999);
    });
  });
  held.wait();
  std::promise<std::size_t> wrote;
  ops().write(*opened, std::as_bytes(std::span(text)), 5, [&](auto n) { wrote.set_value(n.value_or(0)); });
  auto written = wrote.get_future();
  release.set_value();
  reader.join();
  EXPECT_EQ(read_done.get_future().get(), 5u);
  EXPECT_EQ(written.get(), 5u);
  EXPECT_EQ(data.order, (std::vector<std::string>{"write", "read", "read", "write"}));
  EXPECT_EQ(data.caller_completes, (std::vector<bool>{true, false}));
  EXPECT_EQ(data.read_caller_completes, (std::vector<bool>{true, true}));
  EXPECT_TRUE(ops().release(*opened));
  // Both writes log inside their request's span, also the one run as a task after a hop.
  const auto logged = capture.with_target("qoz_test::core_write");
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& e : logged) {
    EXPECT_EQ(e.field("callback"), "Write") << e.line;
    EXPECT_TRUE(e.field("req_id")) << e.line;
  }
  EXPECT_NE(logged[0].field("req_id"), logged[1].field("req_id"));
}

// A read served where it arrived may wait for the service while it holds the host's thread: at
// most half of the host's threads serve reads so at once (here one of two). A read of another file
// received meanwhile takes the task path and is answered while the first still waits.
TEST_F(ReadWriteTest, AtMostHalfTheHostThreadsServeReadsWhereTheyArrive) {
  core->core().dispatcher.total_concurrency = 2;
  const auto f = child("f"), g = child("g");
  data.files[f] = data.files[g] = std::vector<std::byte>(10, std::byte{1});
  const auto fh_f = handle(f, kReadOnly), fh_g = handle(g, kReadOnly);
  use_test_open_and_close(*table);
  g_open_ino = f;
  g_open_fh = fh_f;
  auto opened_f = ops().open(1, O_RDONLY);
  g_open_ino = g;
  g_open_fh = fh_g;
  auto opened_g = ops().open(1, O_RDONLY);  // the test Open hands out g whatever the node
  ASSERT_TRUE(opened_f && opened_g);

  std::promise<void> release;
  data.hold_only = f;
  data.hold_reads = release.get_future().share();
  auto held = data.read_held.emplace().get_future();
  std::promise<std::size_t> f_done, g_done;
  std::thread reader([&] {
    ops().read(*opened_f, 100, 0, [&](auto bytes) { f_done.set_value(bytes ? bytes->size() : 999); });
  });
  held.wait();
  std::optional<std::thread::id> g_answered_on;
  ops().read(*opened_g, 100, 0, [&](auto bytes) {
    g_answered_on = std::this_thread::get_id();
    g_done.set_value(bytes ? bytes->size() : 999);
  });
  EXPECT_EQ(g_done.get_future().get(), 10u);
  release.set_value();
  reader.join();
  EXPECT_EQ(f_done.get_future().get(), 10u);
  EXPECT_NE(g_answered_on, std::this_thread::get_id());
  std::lock_guard lock(data.mutex);
  EXPECT_EQ(data.read_here_by_file[f], std::vector<bool>{true});
  EXPECT_EQ(data.read_here_by_file[g], std::vector<bool>{false});
  EXPECT_EQ(core->reads_served_here().load(), 0u);
  EXPECT_TRUE(ops().release(*opened_f));
  EXPECT_TRUE(ops().release(*opened_g));
}

}  // namespace
}  // namespace qoz::app::surface
