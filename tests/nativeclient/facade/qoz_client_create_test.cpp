// Building a client from its options: the local resources it derives, and its refusals. Nothing
// here talks to the service (building a back end sends nothing).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/services/init_folders.hpp"
#include "sdk/jov/rate_limiter.hpp"
#include "sdk/qoz/rate_limiter.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace qoz::nc {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

class QozClientCreateTest : public ::testing::Test {
 protected:
  QozClientOptions options() {
    QozClientOptions o;
    o.region = "r1";
    o.endpoint = "http://127.0.0.1:9";
    o.access_key_id = "AK";
    o.secret_access_key = "SK";
    o.executor = runtime_.executor();
    o.blocking = runtime_.blocking_executor();
    o.write_part_size = 8 * kMiB;
    return o;
  }
  UniResult<std::shared_ptr<QozClient>> create(QozClientOptions o) {
    auto done = runtime_.block_on(QozClient::create(std::move(o)));
    if (!done) return std::unexpected(client_error_from_str("create gave no result"));
    return std::move(*done);
  }
  void close(const std::shared_ptr<QozClient>& client) { (void)runtime_.block_on(client->close(5, true)); }

  base::Runtime runtime_{{.worker_threads = 2, .name = "nc-create"}};
  test_support::TempDir temp_{"nc-create"};
};

TEST_F(QozClientCreateTest, DerivedQuotasAndCache) {
  struct Case {
    const char* name;
    std::int64_t temp_quota, buffer_quota, part, cache_block;
    std::uint64_t want_temp, want_buffer;
    std::int64_t want_block;
  };
  const Case cases[] = {
      {"defaults", 0, 0, 8 * kMiB, 0, 0, 0, 1 * kMiB},
      {"temp quota raised to three parts", 10 * kMiB, 0, 8 * kMiB, 4 * kMiB, 25165824, 0, 4 * kMiB},
      {"temp quota of exactly three parts kept", 3 * 8 * kMiB, 0, 8 * kMiB, 16 * kMiB, 25165824, 0, 10 * kMiB},
      {"part size unset counts as 8 MiB", 1, 0, 0, 512 * 1024, 25165824, 0, 1 * kMiB},
      {"small buffer budget raised to 10 MiB", 0, 5 * kMiB, 4 * kMiB, 0, 0, 10 * kMiB, 1 * kMiB},
      {"negative buffer budget is unlimited", -5, -1, 8 * kMiB, 0, 0, 0, 1 * kMiB},
  };
  base::log::LogCapture capture("info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.temp_dir = (temp_.path() / "temp").string();
    o.read_cache_dir = (temp_.path() / "cache").string();
    o.temp_quota = c.temp_quota;
    o.buffer_quota = c.buffer_quota;
    o.write_part_size = c.part;
    o.cache_block_size = c.cache_block;
    auto client = create(o);
    ASSERT_TRUE(client) << client.error().to_string();
    const auto& r = (*client)->resources();
    EXPECT_EQ(r.temp_quota->limit(), c.want_temp);
    EXPECT_EQ(r.buffer_quota->limit(), c.want_buffer);
    const auto snapshot = (*client)->buffer_quota_snapshot();
    EXPECT_EQ(snapshot.limit, c.want_buffer);
    EXPECT_EQ(snapshot.used, 0u);
    EXPECT_EQ(snapshot.wait_count, 0u);
    ASSERT_TRUE(r.block_cache);
    EXPECT_EQ(r.block_cache->block_size(), c.want_block);
    // Every client gets folders of its own below the configured ones; none exists yet.
    ASSERT_TRUE(r.temp_file_folder);
    EXPECT_EQ(std::filesystem::path(*r.temp_file_folder).parent_path(), temp_.path() / "temp");
    EXPECT_FALSE(std::filesystem::exists(*r.temp_file_folder));
    close(*client);
  }
  // Both folders' lines belong to the client's construction.
  std::size_t init_lines = 0;
  for (const auto& event : capture.events()) {
    if (!event.message.starts_with("init cache_file_folder: ") && !event.message.starts_with("init temp_file_folder: ")) {
      continue;
    }
    ++init_lines;
    EXPECT_EQ(event.field("module"), "qoznativeclient_core::qoz_client") << event.message;
  }
  EXPECT_EQ(init_lines, 2 * std::size(cases));
}

// Background copies take the client's extra limit as their request semaphore, never the streams'
// part-upload permits; without an extra limit each copy keeps to its own parts.
TEST_F(QozClientCreateTest, CopiesShareTheExtraLimitNotTheUploadPermits) {
  for (std::int64_t extra : {0, 2}) {
    SCOPED_TRACE(extra);
    auto o = options();
    o.upload_part_task_limit = 1;
    o.extra_limit = extra;
    auto client = create(o);
    ASSERT_TRUE(client) << client.error().to_string();
    const auto& core = *(*client)->core();
    ASSERT_TRUE((*client)->resources().upload_part_semaphore);
    EXPECT_EQ(core.shared_part_pool, (*client)->resources().upload_part_semaphore);
    if (extra == 0) {
      EXPECT_FALSE(core.request_semaphore);
    } else {
      ASSERT_TRUE(core.request_semaphore);
      EXPECT_NE(core.request_semaphore, core.shared_part_pool);
      auto both = base::Semaphore::try_acquire_owned(core.request_semaphore, 2);
      EXPECT_TRUE(both);
    }
    close(*client);
  }
}

TEST_F(QozClientCreateTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(QozClientOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"directory service with a custom domain",
       [](QozClientOptions& o) {
         o.storage_type = NcStorageType::jov;
         o.is_custom_domain = true;
         o.dns_cache_async_refresh = true;
       },
       "is_custom_domain is not supported for QuorvantelJov"},
      {"directory service with background DNS refresh",
       [](QozClientOptions& o) {
         o.storage_type = NcStorageType::jov;
         o.dns_cache_async_refresh = true;
       },
       "dns_cache_async_refresh is not supported for QuorvantelJov"},
      {"directory service with a service domain",
       [](QozClientOptions& o) {
         o.storage_type = NcStorageType::jov;
         o.service_domain_type = NcServiceDomainType::zqm;
       },
       "zqm service_domain_type is not supported for QuorvantelJov"},
      {"directory service with the identity system's sign-in",
       [](QozClientOptions& o) {
         o.storage_type = NcStorageType::jov;
         o.auth_type = NcAuthType::yrb_role;
       },
       "YRB auth_type is not supported for QuorvantelJov"},
      {"object storage with the identity system's sign-in and a service domain",
       [](QozClientOptions& o) {
         o.auth_type = NcAuthType::yrb_token;
         o.service_domain_type = NcServiceDomainType::zqm;
       },
       "YRB auth_type is not supported for QuorvantelQoz"},
      {"object storage with OAuth", [](QozClientOptions& o) { o.auth_type = NcAuthType::oauth; },
       "OAuth auth_type is not supported for QuorvantelQoz"},
      {"object storage with a service domain",
       [](QozClientOptions& o) { o.service_domain_type = NcServiceDomainType::zqm; },
       "zqm service_domain_type is not supported for QuorvantelQoz"},
      {"the third storage type", [](QozClientOptions& o) { o.storage_type = NcStorageType::kestrovan_qoz; },
       "KestrovanQoz is not supported"},
      {"part size whose three parts overflow",
       [this](QozClientOptions& o) {
         o.temp_dir = temp_.path().string();
         o.temp_quota = 1;
         o.write_part_size = INT64_MAX;
       },
       "write part size 9223372036854775807 is too large to calculate its minimum quota"},
      {"an executor without its blocking pool", [](QozClientOptions& o) { o.blocking = {}; },
       "client runtime needs both an executor and its blocking pool"},
      {"buffer budget below two parts", [](QozClientOptions& o) { o.buffer_quota = 12 * kMiB; },
       "buffer quota 12582912 cannot hold one part of 8388608 bytes (2 buffers of 4194304 bytes) for each of 2 "
       "concurrent writers; writers would wait for each other forever"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    c.change(o);
    auto client = create(o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
}

TEST(NcRuntime, ThreadCount) {
  EXPECT_EQ(nc_runtime_thread_count(3, 8), 3u);
  EXPECT_EQ(nc_runtime_thread_count(0, 8), 8u);
  EXPECT_EQ(nc_runtime_thread_count(-2, 8), 8u);
  EXPECT_EQ(nc_runtime_thread_count(0, 0), 16u);
}

// In a process with room for two more thread stacks: new_nc_runtime answers the client error
// with the refusal as its cause and no request URL, a client asked to build its runtime answers
// the same, and no thread is left running. Exits 0, or with the step that failed on stderr.
[[noreturn]] void build_runtimes_without_room(QozClientOptions o, base::Runtime& runtime) {
  auto fail = [](const std::string& step) {
    std::fprintf(stderr, "failed: %s\n", step.c_str());
    std::_Exit(1);
  };
  if (!test_support::leave_room_for_stacks(2)) fail("cannot limit the address space");
  auto built = new_nc_runtime(8);
  if (built) fail("the runtime started");
  const UniError want = UniClientError{
      "build runtime error", UniErrorCause{UniErrorCause::Kind::other, std::generic_category().message(EAGAIN)}, ""};
  if (built.error() != want) fail(built.error().to_string());
  if (test_support::live_threads_named("qoz-nc-") != 0) fail("threads left running");
  o.executor = {};
  o.blocking = {};
  o.thread_count = 8;
  auto created = runtime.block_on(QozClient::create(std::move(o)));
  if (!created) fail("create gave no result");
  if (*created) fail("the client was built");
  if (created->error() != want) fail("create: " + created->error().to_string());
  if (test_support::live_threads_named("qoz-nc-") != 0) fail("threads left running after create");
  std::_Exit(0);
}

TEST_F(QozClientCreateTest, RuntimeThatCannotStartIsTheBuildRuntimeError) {
  if (test_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtime dies when the address space runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_runtimes_without_room(options(), runtime_), ::testing::ExitedWithCode(0), "");
}

// Options without a runtime: the client builds one of its own (its workers and blocking threads as
// the thread count says), runs its background work there and stops it at close, threads joined. A
// construction that fails after building it stops it too.
TEST_F(QozClientCreateTest, ClientWithoutARuntimeRunsOnItsOwn) {
  ASSERT_EQ(test_support::live_threads_named("qoz-nc-"), 0u);
  auto o = options();
  o.executor = {};
  o.blocking = {};
  o.thread_count = 3;
  o.metrics_enabled = true;  // the gauge reporter runs on the client's runtime
  o.temp_dir = temp_.path().string();
  o.random_write = RandomWriteOptions{};
  auto client = create(o);
  ASSERT_TRUE(client) << client.error().to_string();
  const auto& own = (*client)->core()->own_runtime;
  ASSERT_TRUE(own);
  EXPECT_EQ(own->worker_threads(), 3u);
  EXPECT_EQ(own->blocking_threads(), 3u);
  EXPECT_EQ(test_support::live_threads_named("qoz-nc-w"), 3u);
  auto ran = base::block_on((*client)->core()->executor, []() -> boost::asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(ran.value_or(0), 7);
  close(*client);
  EXPECT_EQ(test_support::live_threads_named("qoz-nc-"), 0u);
  auto refused = base::block_on((*client)->core()->executor, []() -> boost::asio::awaitable<int> { co_return 7; }());
  EXPECT_FALSE(refused);
  client->reset();

  o.temp_dir.reset();  // the random read-write context needs one: construction fails after the runtime
  auto failed = create(o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Temp file folder not set");
  EXPECT_EQ(test_support::live_threads_named("qoz-nc-"), 0u);
}

// The set-up's folder work runs on a thread of its own unless USE_STD_FOR_INIT names another
// value than "true"; either way an existing temp folder is refused.
TEST_F(QozClientCreateTest, FolderProbesFollowUseStdForInit) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"true", true}, {"TRUE", false},
                                                {"1", false},    {"false", false}, {"", false}};
  for (const auto& [value, own_thread] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) {
      ::setenv("USE_STD_FOR_INIT", value, 1);
    } else {
      ::unsetenv("USE_STD_FOR_INIT");
    }
    EXPECT_EQ(init_uses_own_thread(), own_thread);
    auto o = options();
    o.temp_dir = temp_.path().string();
    o.unique_subfolders = false;
    auto client = create(o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), fmt::format("temp file folder:{} already exists", temp_.path().string()));
    // The read cache's folder is probed the same way; a file there is refused as a folder is.
    const auto cache_root = temp_.path() / "cache";
    std::filesystem::create_directories(cache_root);
    { std::ofstream(cache_root / "read_stream") << "x"; }
    o = options();
    o.read_cache_dir = cache_root.string();
    o.unique_subfolders = false;
    client = create(o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), fmt::format("cache file folder:{}/read_stream already exists", cache_root.string()));
  }
  ::unsetenv("USE_STD_FOR_INIT");
}

// The data calls' bandwidth limiter: of the backend's own kind, none without a rate; it is built
// from the rate and then the burst, so it holds the larger of the two and refills at the burst's
// speed (rows with two different values show the order). A burst of 0 refills nothing, so rather
// than stall every transfer that limiter grants every request.
TEST_F(QozClientCreateTest, BandwidthLimiterFollowsRateAndBurst) {
  struct Case {
    const char* name;
    NcStorageType type;
    std::int64_t rate, capacity;
    std::optional<std::uint64_t> want_capacity;  // absent: no limiter
    std::uint64_t want_speed = 0;                // bytes per second
  };
  const Case cases[] = {
      {"no rate", NcStorageType::qoz, 0, 500, std::nullopt},
      {"negative rate", NcStorageType::qoz, -5, 500, std::nullopt},
      {"negative burst is the rate", NcStorageType::qoz, 100, -1, 100, 100},
      {"burst below the rate", NcStorageType::qoz, 100, 10, 100, 10},
      {"burst kept", NcStorageType::qoz, 100, 4096, 4096, 4096},
      {"burst 0 refills nothing, so the limiter is open", NcStorageType::qoz, 100, 0, 100, 0},
      {"directory service, no rate", NcStorageType::jov, 0, 500, std::nullopt},
      {"directory service, negative rate", NcStorageType::jov, -5, 500, std::nullopt},
      {"directory service", NcStorageType::jov, 100, -1, 100, 100},
      {"directory service, burst above the rate", NcStorageType::jov, 100, 4096, 4096, 4096},
      {"directory service, burst below the rate", NcStorageType::jov, 100, 10, 100, 10},
      {"directory service, burst 0: the limiter is open", NcStorageType::jov, 100, 0, 100, 0},
  };
  constexpr std::uint64_t kLarge = 1ULL << 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.storage_type = c.type;
    o.rate = c.rate;
    o.rate_capacity = c.capacity;
    auto client = create(o);
    ASSERT_TRUE(client) << client.error().to_string();
    const auto& limiter = (*client)->core()->rate_limiter;
    if (!c.want_capacity) {
      EXPECT_FALSE(limiter);
    } else if (c.type == NcStorageType::jov) {
      ASSERT_TRUE(limiter && std::holds_alternative<std::shared_ptr<jov::JovRateLimiter>>(*limiter));
      const auto& made = std::get<std::shared_ptr<jov::JovRateLimiter>>(*limiter);
      EXPECT_EQ(made->capacity(), *c.want_capacity);
      EXPECT_EQ(made->bytes_per_second(), c.want_speed);
      // Whether a request waits depends on the time since the client was built; what a
      // transfer asks for at once does not.
      EXPECT_EQ(made->max_chunk(), c.want_speed == 0 ? std::numeric_limits<std::uint64_t>::max() : *c.want_capacity);
      if (c.want_speed == 0) {
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(made->acquire_bytes(kLarge).granted);
      }
    } else {
      ASSERT_TRUE(limiter && std::holds_alternative<std::shared_ptr<sdk::QozRateLimiter>>(*limiter));
      const auto& made = std::get<std::shared_ptr<sdk::QozRateLimiter>>(*limiter);
      EXPECT_EQ(static_cast<std::uint64_t>(made->capacity()), *c.want_capacity);
      EXPECT_EQ(static_cast<std::uint64_t>(made->rate()), c.want_speed);
      for (int i = 0; i < 2; ++i) {
        const auto answer = made->acquire(static_cast<std::int64_t>(2 * *c.want_capacity));
        EXPECT_EQ(answer.granted, c.want_speed == 0);
        EXPECT_EQ(answer.wait.has_value(), c.want_speed != 0);
      }
      if (c.want_speed == 0) {
        EXPECT_TRUE(made->acquire(static_cast<std::int64_t>(kLarge)).granted);
      }
    }
    close(*client);
  }
}

// A random read-write context asked for at construction is built and kept by the client until its
// close; when it cannot be built, construction fails with its error.
TEST_F(QozClientCreateTest, RandomWriteContextBuiltWithTheClient) {
  auto o = options();
  o.temp_dir = temp_.path().string();
  o.random_write = RandomWriteOptions{};
  auto client = create(o);
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE((*client)->random_write_context());
  const std::string folder = *(*client)->resources().temp_file_folder + "/read_write_stream";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  close(*client);
  EXPECT_FALSE((*client)->random_write_context());
  EXPECT_FALSE(std::filesystem::exists(folder));

  struct Case {
    const char* name;
    std::function<void(QozClientOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no temp folder", [](QozClientOptions& c) { c.temp_dir.reset(); }, "Temp file folder not set"},
      {"writeback close without the flush loop",
       [](QozClientOptions& c) {
         c.random_write->writeback_close = true;
         c.random_write->flush_interval_secs = 0;
       },
       "writeback close mode requires background flush to be enabled"},
      {"parts too large for the temp quota, refused after the staging folder was made",
       [](QozClientOptions& c) {
         c.temp_quota = 30 * kMiB;
         c.random_write->part_size = 16 * kMiB;
       },
       "write quota 31457280 must be at least 50331648 for write part size 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failing = o;
    failing.temp_dir = (temp_.path() / "failing").string();
    c.change(failing);
    auto refused = create(failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.want);
    // The failed client's folders went with it.
    EXPECT_TRUE(!std::filesystem::exists(temp_.path() / "failing") ||
                std::filesystem::is_empty(temp_.path() / "failing"));
  }
}

// The context keeps both flags of its options, and every stream it opens gets the context's stream
// setting (1) and its stream flag, unchanged.
TEST_F(QozClientCreateTest, TheRandomContextHandsItsStreamSettingAndFlagToEveryStream) {
  auto o = options();
  o.temp_dir = temp_.path().string();
  auto client = create(o);
  ASSERT_TRUE(client) << client.error().to_string();
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    RandomWriteOptions random;
    random.stream_flag = flag;
    random.spare_flag = !flag;
    auto context = runtime_.block_on((*client)->new_random_write_context(random)).value();
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ((*context)->settings().stream_flag, flag);
    EXPECT_EQ((*context)->settings().spare_flag, !flag);
    for (const std::int64_t number : {0, 7}) {
      // A stream for a new object asks the service nothing when it opens.
      auto opened =
          runtime_.block_on((*context)->open_stream("bkt", "k", number, rw::OpenMode{.fresh = true})).value();
      ASSERT_TRUE(opened) << opened.error().to_string();
      const auto& settings = opened->stream->write_context()->settings;
      EXPECT_EQ(settings.stream_setting, 1u);
      EXPECT_EQ(settings.stream_flag, flag);
      // Nothing to commit: this client has no service behind it.
      (*context)->remove_if_registered("bkt", "k", number, opened->stream);
    }
    (void)runtime_.block_on((*context)->close(true));
  }
  close(*client);
}

TEST_F(QozClientCreateTest, WriteStreamsAndTheRandomContextCheckTheirPartSize) {
  auto o = options();
  o.temp_dir = temp_.path().string();
  o.temp_quota = 30 * kMiB;  // three 8 MiB parts fit, three 16 MiB parts do not
  o.buffer_quota = 64 * kMiB;
  auto client = create(o);
  ASSERT_TRUE(client) << client.error().to_string();
  auto refused =
      runtime_.block_on((*client)->open_write_stream_for_new_object("bkt", "k", {}, 16 * kMiB, std::nullopt)).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write quota 31457280 must be at least 50331648 for write part size 16777216");
  RandomWriteOptions random;
  random.part_size = 16 * kMiB;
  auto context = runtime_.block_on((*client)->new_random_write_context(random)).value();
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message(), "write quota 31457280 must be at least 50331648 for write part size 16777216");
  close(*client);
}

// Writeback close defers the commit to the flush loop: a context without that loop is refused,
// before anything is created.
TEST_F(QozClientCreateTest, WritebackCloseNeedsTheFlushLoop) {
  auto o = options();
  o.temp_dir = temp_.path().string();
  auto client = create(o);
  ASSERT_TRUE(client) << client.error().to_string();
  for (auto [interval, once] : {std::pair<std::int64_t, std::int64_t>{0, 10}, {30, 0}}) {
    RandomWriteOptions random;
    random.writeback_close = true;
    random.flush_interval_secs = interval;
    random.max_flush_once = once;
    auto refused = runtime_.block_on((*client)->new_random_write_context(random)).value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "writeback close mode requires background flush to be enabled");
  }
  ASSERT_TRUE((*client)->resources().temp_file_folder);
  EXPECT_FALSE(std::filesystem::exists(*(*client)->resources().temp_file_folder + "/read_write_stream"));
  RandomWriteOptions random;
  random.writeback_close = true;
  auto context = runtime_.block_on((*client)->new_random_write_context(random)).value();
  ASSERT_TRUE(context) << context.error().to_string();
  (void)runtime_.block_on((*context)->close(true));
  close(*client);
}

}  // namespace
}  // namespace qoz::nc
