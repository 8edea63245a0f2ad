// The bridge built from a mount configuration, and the streams it opens for handles, over real
// HTTP: qoz-emulator with a flat and a hierarchical bucket, and a directory-service space. Every
// stream is used only through the core's stream interfaces.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "emulator/emulator.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/blocking.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"
#include "tests/core/support/emulator_backends.hpp"

namespace qoz::fs::bridge {
namespace {

using test_support::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Runs one bridge call to its end from the test's thread.
template <class T>
T run(NcBridge& bridge, boost::asio::awaitable<T> op) {
  auto done = base::block_on(bridge.runtime(), std::move(op));
  if (!done) throw std::runtime_error("bridge call gave no result");
  return std::move(*done);
}

// Reads [offset, offset + n) through any stream with a read_into.
template <class S>
std::string read_at(NcBridge& bridge, S& stream, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  auto read = run(bridge, stream.async_read_into(offset, std::as_writable_bytes(std::span(out.data(), out.size()))));
  if (!read) return "<error " + read.error().message + ">";
  out.resize(*read);
  return out;
}

// An open on the version the service stores now, as the file system opens a file it has looked up.
RandomWriteOpenRequest on_stored(NcBridge& bridge, const std::string& key) {
  RandomWriteOpenRequest request;
  auto status = run(bridge, bridge.get_file_status(key));
  if (status && *status && (*status)->etag) request.mode = StreamBase{*(*status)->etag, (*status)->size, (*status)->crc64};
  return request;
}

class BridgeStreamsTest : public testing::EmulatorBackendsTest {
 protected:
  BridgeStreamsTest() : EmulatorBackendsTest("bridge-streams") {}
  std::shared_ptr<NcBridge> make(const FuseConfig& config) {
    auto made = new_nc_bridge(config, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    EXPECT_TRUE(made) << (made ? "" : describe_bridge_init_error(made.error()));
    return made ? *made : nullptr;
  }

};

// Write, read and random read-write streams of one backend, and what the service holds after each.
void round_trip(NcBridge& bridge, const std::function<std::optional<std::string>(const std::string&)>& stored) {
  const std::string key = "dir/file.bin";
  // Sequential write: three pieces, each at the end of the last; a write away from the end is
  // refused and changes nothing.
  auto opened = run(bridge, bridge.open_write_stream(key, {{"mode", "33188"}}, std::nullopt));
  ASSERT_TRUE(opened) << opened.error().display();
  auto& writer = **opened;
  for (std::string_view piece : {"hello ", "streamed ", "world"}) {
    auto written = run(bridge, writer.async_write(writer.size(), bytes(piece)));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, piece.size());
  }
  auto gap = run(bridge, writer.async_write(writer.size() + 3, bytes("x")));
  EXPECT_FALSE(gap);
  EXPECT_EQ(writer.size(), 20u);
  ASSERT_TRUE(run(bridge, writer.async_close()));
  EXPECT_EQ(stored(key), "hello streamed world");

  // Read stream on the object as the caller knows it: nothing is sent until the first read.
  auto reading = run(bridge, bridge.open_read_stream(key, 7, 20, std::nullopt, std::nullopt));
  ASSERT_TRUE(reading) << reading.error().display();
  auto& reader = **reading;
  EXPECT_EQ(read_at(bridge, reader, 6, 8), "streamed");
  EXPECT_EQ(read_at(bridge, reader, 15, 100), "world");  // cut at the end
  EXPECT_EQ(read_at(bridge, reader, 0, 5), "hello");     // a jump back
  EXPECT_EQ(read_at(bridge, reader, 20, 4), "");         // at the end
  ASSERT_TRUE(run(bridge, reader.async_close()));

  // Random read-write stream on the current content: writes and a truncate are read back before
  // any flush; the identity is (key, inode number).
  RandomWriteOpenRequest request = on_stored(bridge, key);
  request.user_metadata = {{"mode", "33188"}};
  auto rw_opened = run(bridge, bridge.open_random_write_stream(key, 7, request));
  ASSERT_TRUE(rw_opened) << rw_opened.error().display();
  EXPECT_FALSE(rw_opened->reused);
  ASSERT_TRUE(rw_opened->base);
  EXPECT_EQ(rw_opened->base->size, 20u);
  auto& rw = *rw_opened->stream;
  ASSERT_TRUE(run(bridge, rw.async_write(6, bytes("STREAMED"))));
  ASSERT_TRUE(run(bridge, rw.async_write(24, bytes("!"))));  // past the end: a gap of zeros
  EXPECT_EQ(rw.size(), 25u);
  EXPECT_EQ(read_at(bridge, rw, 0, 64), std::string("hello STREAMED world\0\0\0\0!", 25));
  ASSERT_TRUE(run(bridge, rw.async_truncate(14)));
  EXPECT_EQ(read_at(bridge, rw, 0, 64), "hello STREAMED");

  auto again = run(bridge, bridge.open_random_write_stream(key, 7, RandomWriteOpenRequest{}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->stream, rw_opened->stream);  // the same object for the same native stream
  // The shared metadata sessions reach the stream a writer holds through the hook the bridge
  // installed at construction.
  EXPECT_EQ(run(bridge, bridge.check_shared_session(key, 7)).value(), rw_opened->stream);
  EXPECT_EQ(run(bridge, bridge.check_shared_session(key, 8)).value(), nullptr);
  EXPECT_TRUE(run(bridge, bridge.release_shared_session(key, 7, rw_opened->stream)).value());
  // The same handle released under another inode number: not the stream registered there.
  EXPECT_FALSE(run(bridge, bridge.release_shared_session(key, 8, rw_opened->stream)).value());
  // A stream a metadata write opens for itself is registered under a negative number of its own,
  // beside the writers' one: released under the inode's number, it is still the current one.
  auto own = run(bridge, bridge.open_random_write_stream(key, -1, on_stored(bridge, key)));
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_FALSE(own->reused);
  EXPECT_TRUE(run(bridge, bridge.release_shared_session(key, 7, own->stream)).value());
  ASSERT_TRUE(run(bridge, own->stream->async_abort()));
  EXPECT_FALSE(run(bridge, bridge.release_shared_session(key, 7, own->stream)).value());

  auto flushed = run(bridge, rw.async_flush());
  ASSERT_TRUE(flushed) << flushed.error().message;
  EXPECT_EQ(flushed->size, 14u);
  EXPECT_EQ(stored(key), "hello STREAMED");
  ASSERT_TRUE(run(bridge, rw.async_close()));
  // A closed stream leaves the registry: the identity is free again.
  EXPECT_EQ(run(bridge, bridge.check_shared_session(key, 7)).value(), nullptr);
  EXPECT_FALSE(run(bridge, bridge.release_shared_session(key, 7, rw_opened->stream)).value());

  // A new object's stream starts empty; its commit stores the object.
  const std::string new_key = "dir/new.bin";
  RandomWriteOpenRequest fresh;
  fresh.mode = true;
  auto anew = run(bridge, bridge.open_random_write_stream(new_key, 9, fresh));
  ASSERT_TRUE(anew) << anew.error().display();
  EXPECT_EQ(anew->stream->size(), 0u);
  ASSERT_TRUE(run(bridge, anew->stream->async_write(0, bytes("new"))));
  ASSERT_TRUE(run(bridge, anew->stream->async_close()));
  EXPECT_EQ(stored(new_key), "new");
}

TEST_F(BridgeStreamsTest, StreamsRoundTripOnEveryBackend) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make(qoz_config(bucket));
    ASSERT_TRUE(bridge);
    round_trip(*bridge, [&](const std::string& key) { return emu_->object_data(bucket, key); });
    bridge->shutdown();
  }
  SCOPED_TRACE("jov space");
  auto bridge = make(jov_config());
  ASSERT_TRUE(bridge);
  round_trip(*bridge, [&](const std::string& key) { return jov_->file_data("i1", "s1", key); });
  bridge->shutdown();
}

// A new object's stream asks the service nothing when it opens, and its commit never replaces an
// object another client stored under the name meanwhile.
TEST_F(BridgeStreamsTest, ANewObjectsStreamSendsNoHeadAndNeverReplacesAnObject) {
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  for (const bool raced : {false, true}) {
    SCOPED_TRACE(raced ? "stored meanwhile" : "nothing stored");
    const std::string key = raced ? "raced.txt" : "new.txt";
    emu_->clear_requests();
    RandomWriteOpenRequest fresh;
    fresh.mode = true;
    auto opened = run(*bridge, bridge->open_random_write_stream(key, 1, fresh));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(opened->base);
    for (const auto& r : emu_->requests()) EXPECT_NE(r.operation, "HeadObject") << r.key;
    ASSERT_TRUE(run(*bridge, opened->stream->async_write(0, bytes("mine"))));
    if (raced) {
      ASSERT_TRUE(emu_->put_object("bkt", key, "theirs"));
    }
    auto closed = run(*bridge, opened->stream->async_close());
    EXPECT_EQ(closed.has_value(), !raced);
    EXPECT_EQ(emu_->object_data("bkt", key), raced ? "theirs" : "mine");
  }
  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, AnAppendingWriteStreamContinuesTheStoredObject) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    ASSERT_TRUE(emu_->put_object(bucket, "log", "first line\n"));
    auto bridge = make(qoz_config(bucket));
    ASSERT_TRUE(bridge);
    auto status = run(*bridge, bridge->get_file_status("log")).value().value();
    auto writer =
        run(*bridge, bridge->open_write_stream("log", {}, StreamBase{status.etag.value(), status.size, std::nullopt}));
    ASSERT_TRUE(writer) << writer.error().display();
    EXPECT_EQ((*writer)->size(), 11u);
    ASSERT_TRUE(run(*bridge, (*writer)->async_write(11, bytes("second line\n"))));
    ASSERT_TRUE(run(*bridge, (*writer)->async_close()));
    EXPECT_EQ(emu_->object_data(bucket, "log"), "first line\nsecond line\n");
    bridge->shutdown();
  }
}

TEST_F(BridgeStreamsTest, ReadOfAReplacedObjectIsAPreconditionFailure) {
  ASSERT_TRUE(emu_->put_object("bkt", "f", "version one"));
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  auto status = run(*bridge, bridge->get_file_status("f")).value();
  ASSERT_TRUE(status && status->etag);
  auto reader = run(*bridge, bridge->open_read_stream("f", 1, 11, status->etag, std::nullopt)).value();
  ASSERT_TRUE(emu_->put_object("bkt", "f", "version two"));
  std::string buffer(11, '\0');
  auto read = run(*bridge, reader->async_read_into(0, std::as_writable_bytes(std::span(buffer.data(), buffer.size()))));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_status(412)) << read.error().message;
  EXPECT_EQ(read.error().error, FsError::errno_value(err::estale));
  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, ShutdownCommitsOpenRandomWriteStreamsAndRemovesTheClientsFolders) {
  ASSERT_TRUE(emu_->put_object("bkt", "open.txt", "0123456789"));
  auto config = qoz_config("bkt");
  config.read_cache_dir = temp_.path() / "cache";
  config.metrics_sdk = MetricsSdk::kestro;  // the gauge reporter runs and is stopped by the close
  auto bridge = make(config);
  ASSERT_TRUE(bridge);
  const auto& resources = bridge->client()->resources();
  const auto temp_folder = resources.temp_file_folder.value();
  ASSERT_TRUE(resources.block_cache && resources.cache_folder);
  const auto cache_folder = *resources.cache_folder;
  auto reader = run(*bridge, bridge->open_read_stream("open.txt", 2, 10, std::nullopt, std::nullopt)).value();
  EXPECT_EQ(read_at(*bridge, *reader, 0, 10), "0123456789");
  ASSERT_TRUE(run(*bridge, reader->async_close()));
  auto opened = run(*bridge, bridge->open_random_write_stream("open.txt", 3, on_stored(*bridge, "open.txt"))).value();
  ASSERT_TRUE(run(*bridge, opened.stream->async_write(2, bytes("ab"))));
  EXPECT_TRUE(std::filesystem::exists(temp_folder));
  bridge->shutdown();
  EXPECT_EQ(emu_->object_data("bkt", "open.txt"), "01ab456789");
  EXPECT_FALSE(std::filesystem::exists(temp_folder));
  EXPECT_FALSE(std::filesystem::exists(cache_folder));
}

TEST_F(BridgeStreamsTest, AFailedCommitAtShutdownKeepsTheStagedDataOnDisk) {
  ASSERT_TRUE(emu_->put_object("bkt", "dirty.txt", "0123456789"));
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  const auto temp_folder = bridge->client()->resources().temp_file_folder.value();
  auto opened = run(*bridge, bridge->open_random_write_stream("dirty.txt", 3, on_stored(*bridge, "dirty.txt"))).value();
  ASSERT_TRUE(run(*bridge, opened.stream->async_write(2, bytes("ab"))));
  emulator::FaultRule refuse;
  refuse.operation = "PutObject";
  refuse.count = -1;
  refuse.status = 500;
  refuse.error_code = "InternalError";
  emu_->faults().add(refuse);
  bridge->shutdown();
  EXPECT_EQ(emu_->object_data("bkt", "dirty.txt"), "0123456789");
  ASSERT_TRUE(std::filesystem::exists(temp_folder / std::filesystem::path("read_write_stream")));
  bool staged = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_folder)) staged |= entry.is_regular_file();
  EXPECT_TRUE(staged);
}

// A sequential writer whose commit the service refuses, closed by the unmount's drain: the
// close failure tells the stream's error in its record form, every field named.
TEST_F(BridgeStreamsTest, ADrainedWritersFailedCommitTellsTheErrorsRecord) {
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  auto writer = run(*bridge, bridge->open_write_stream("drained", {}, std::nullopt)).value();
  ASSERT_TRUE(run(*bridge, writer->async_write(0, bytes("lost"))));
  emulator::FaultRule refuse;
  refuse.key_regex = "^drained$";
  refuse.count = -1;
  refuse.status = 500;
  refuse.error_code = "InternalError";
  emu_->faults().add(refuse);
  auto record = std::make_shared<HandleRecord>();
  record->resource.kind = HandleKind::SeqWrite;
  record->resource.key = std::make_shared<KeyCell>("drained");
  record->resource.write_stream = writer;
  auto closed = close_handle_for_shutdown(record, bridge->runtime(), std::chrono::seconds(30));
  ASSERT_FALSE(closed);
  // The stream reports the refused upload as an error of its own that quotes the service's answer.
  const std::string text = closed.error().display();
  EXPECT_TRUE(text.starts_with("stream close failed for key=drained: op=close error=QozClientError { message: \"")) << text;
  EXPECT_NE(text.find("status_code: 500, code: InternalError"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\", cause: None, request_url: \"\" }")) << text;
  EXPECT_FALSE(emu_->object_data("bkt", "drained"));
  bridge->shutdown();
}

// The random-write context's folder is made off the runtime, on a thread of its own by default
// and on the blocking pool when USE_STD_FOR_INIT says anything but "true".
TEST_F(BridgeStreamsTest, TheStagingFolderIsMadeInEitherStartUpMode) {
  for (const char* mode : {static_cast<const char*>(nullptr), "true", "false", "TRUE"}) {
    SCOPED_TRACE(mode ? mode : "unset");
    if (mode) {
      ::setenv("USE_STD_FOR_INIT", mode, 1);
    } else {
      ::unsetenv("USE_STD_FOR_INIT");
    }
    ASSERT_TRUE(emu_->put_object("bkt", "mode.txt", "0123"));
    auto bridge = make(qoz_config("bkt"));
    ASSERT_TRUE(bridge);
    const auto staging = bridge->client()->resources().temp_file_folder.value() / std::filesystem::path("read_write_stream");
    auto opened = run(*bridge, bridge->open_random_write_stream("mode.txt", 3, RandomWriteOpenRequest{}));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(staging));
    bridge->shutdown();
  }
  ::unsetenv("USE_STD_FOR_INIT");
}

// The staged copies of a random write stream's parts: a part larger than a pool block is staged in
// a file from its first write (kept for later writes while the stream is open), and every copy goes
// once a close has committed them; the object's folder stays for its next stream.
TEST_F(BridgeStreamsTest, ACommittedCloseLeavesNoStagedCopies) {
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  const auto staging = bridge->client()->resources().temp_file_folder.value() / std::filesystem::path("read_write_stream");
  // Regular files, and folders of objects (the second level: a prefix folder, then the object's).
  const auto staged = [&](bool files) {
    std::size_t n = 0;
    if (!std::filesystem::exists(staging)) return n;
    const std::filesystem::recursive_directory_iterator end;
    for (auto it = std::filesystem::recursive_directory_iterator(staging); it != end; ++it) {
      n += files ? it->is_regular_file() : (it->is_directory() && it.depth() == 1);
    }
    return n;
  };
  const auto staged_files = [&] { return staged(true); };
  auto kept = run(*bridge, bridge->open_random_write_stream("kept.txt", 3, on_stored(*bridge, "kept.txt"))).value();
  ASSERT_TRUE(run(*bridge, kept.stream->async_write(0, bytes("file 1\n"))));
  ASSERT_TRUE(run(*bridge, kept.stream->async_flush()));
  EXPECT_EQ(staged_files(), 1u);
  ASSERT_TRUE(run(*bridge, kept.stream->async_write(7, bytes("file 2\n"))));
  EXPECT_EQ(staged_files(), 1u);
  ASSERT_TRUE(run(*bridge, kept.stream->async_flush()));
  EXPECT_EQ(staged_files(), 1u);
  ASSERT_TRUE(run(*bridge, kept.stream->async_close()));
  EXPECT_EQ(emu_->object_data("bkt", "kept.txt"), "file 1\nfile 2\n");
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(staged(false), 1u);

  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, RandomWriteNeedsATempFolderAndTriesAgainOnEveryOpen) {
  auto config = qoz_config("bkt");
  config.compatible_mode = false;
  config.seq_write_store = SeqWriteStore::memory;
  auto bridge = make(config);
  ASSERT_TRUE(bridge);
  for (int i = 0; i < 2; ++i) {
    auto opened = run(*bridge, bridge->open_random_write_stream("k", 1, RandomWriteOpenRequest{}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), FsError::internal("NC client error: Temp file folder not set"));
  }
  // Without a random-write context nothing is registered and nothing is locked.
  EXPECT_EQ(run(*bridge, bridge->check_shared_session("k", 1)).value(), nullptr);
  // Sequential writes stage in memory instead.
  auto writer = run(*bridge, bridge->open_write_stream("k", {}, std::nullopt)).value();
  ASSERT_TRUE(run(*bridge, writer->async_write(0, bytes("in memory"))));
  ASSERT_TRUE(run(*bridge, writer->async_close()));
  EXPECT_EQ(emu_->object_data("bkt", "k"), "in memory");
  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, EveryWriteCarriesTheConfiguredEncryption) {
  auto config = qoz_config("bkt");
  config.qoz_sse = "kms";
  config.qoz_sse_kms_key_id = "kid-7";
  auto bridge = make(config);
  ASSERT_TRUE(bridge);
  auto writer = run(*bridge, bridge->open_write_stream("seq", {}, std::nullopt)).value();
  ASSERT_TRUE(run(*bridge, writer->async_write(0, bytes("sequential"))));
  ASSERT_TRUE(run(*bridge, writer->async_close()));
  auto rw = run(*bridge, bridge->open_random_write_stream("rnd", 1, RandomWriteOpenRequest{})).value();
  ASSERT_TRUE(run(*bridge, rw.stream->async_write(0, bytes("random"))));
  ASSERT_TRUE(run(*bridge, rw.stream->async_close()));
  // So does every put of the bridge: a reservation, an empty object, a link and a folder marker.
  ASSERT_TRUE(run(*bridge, bridge->put_object("res", {}, std::nullopt)));
  ASSERT_TRUE(run(*bridge, bridge->put_empty_object("empty", {})));
  ASSERT_TRUE(run(*bridge, bridge->put_symlink_object("ln", "seq", {}, PutCondition{})));
  ASSERT_TRUE(run(*bridge, bridge->create_dir_marker("dir")));
  bridge->shutdown();
  std::set<std::string> encrypted;
  for (const auto& r : emu_->requests()) {
    if (r.operation != "PutObject") continue;
    for (const auto& [name, value] : r.headers) {
      if (base::iequals_ascii(name, "x-qoz-server-side-encryption-kms-key-id") && value == "kid-7") encrypted.insert(r.key);
    }
  }
  EXPECT_EQ(encrypted, (std::set<std::string>{"seq", "rnd", "res", "empty", "ln", "dir/"}));
}

// A mount with a customer key: the random read-write stream's object is stored under that key, a
// metadata change after the data is flushed reaches the object, and it reads back with the key.
TEST_F(BridgeStreamsTest, CustomerKeyObjectsTakeMetadataChanges) {
  const std::string key(32, 'k');
  const auto digest = base::md5(key);
  auto config = qoz_config("bkt");
  config.qoz_sse = "c";
  config.qoz_sse_c_key = base::base64_encode(key);
  config.qoz_sse_c_key_md5 = base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
  auto bridge = make(config);
  ASSERT_TRUE(bridge);
  auto rw = run(*bridge, bridge->open_random_write_stream("ssec", 1, RandomWriteOpenRequest{})).value();
  ASSERT_TRUE(run(*bridge, rw.stream->async_write(0, bytes("secret"))));
  ASSERT_TRUE(run(*bridge, rw.stream->async_flush()));
  ASSERT_TRUE(run(*bridge, rw.stream->async_update_attr(false, {{"mode", "33152"}})));
  auto flushed = run(*bridge, rw.stream->async_flush());
  ASSERT_TRUE(flushed) << flushed.error().message;
  ASSERT_TRUE(run(*bridge, rw.stream->async_close()));
  const auto& requests = emu_->requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const auto& r) { return r.operation == "SetObjectMeta" && r.key == "ssec"; }));
  auto status = run(*bridge, bridge->get_file_status("ssec")).value().value();
  EXPECT_EQ(status.user_metadata["mode"], "33152");
  auto reader = run(*bridge, bridge->open_read_stream("ssec", 1, 6, status.etag, std::nullopt)).value();
  EXPECT_EQ(read_at(*bridge, *reader, 0, 6), "secret");
  ASSERT_TRUE(run(*bridge, reader->async_close()));
  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, AnOpenThatWritesNothingLeavesTheObjectAsItIs) {
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(run(*bridge, bridge->put_object("kept", {{"mode", "33188"}}, std::nullopt)).has_value());
  for (std::int64_t ino : {1, 2}) {
    auto opened = run(*bridge, bridge->open_random_write_stream("kept", ino, on_stored(*bridge, "kept"))).value();
    ASSERT_TRUE(run(*bridge, opened.stream->async_close()));
  }
  auto status = run(*bridge, bridge->get_file_status("kept")).value().value();
  EXPECT_EQ(status.user_metadata["mode"], "33188");
  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, RacingFirstOpensShareOneContext) {
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  auto open = [&]() { return bridge->open_random_write_stream("race", 4, RandomWriteOpenRequest{}); };
  auto first = base::spawn(bridge->runtime(), open());
  auto second = base::spawn(bridge->runtime(), open());
  auto a = run(*bridge, first.join()).value();
  auto b = run(*bridge, second.join()).value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stream, b->stream);
  EXPECT_NE(a->reused, b->reused);
  bridge->shutdown();
}

// A check waits for the open that is building the context, and then sees the stream that open
// registered. The build is held by keeping the runtime's blocking pool busy (the staging folder is
// made there when USE_STD_FOR_INIT does not ask for a thread of its own).
TEST_F(BridgeStreamsTest, AChecksWaitsForTheOpenThatBuildsTheContext) {
  ::setenv("USE_STD_FOR_INIT", "pool", 1);
  struct Unset {
    ~Unset() { ::unsetenv("USE_STD_FOR_INIT"); }
  } unset;
  const auto config = qoz_config("bkt");
  const std::size_t pool = config.max_nc_threads.value();  // the blocking pool's threads
  auto bridge = make(config);
  ASSERT_TRUE(bridge);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> busy{0};
  std::vector<base::JoinHandle<int>> hold;
  for (std::size_t i = 0; i < pool; ++i) {
    hold.push_back(nc::spawn_blocking(bridge->client()->core()->blocking, [&busy, released] {
      ++busy;
      released.wait();
      return 0;
    }));
  }
  while (busy.load() < pool) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RandomWriteOpenRequest request;  // a new object: the open sends nothing
  request.mode = true;
  auto open = base::spawn(bridge->runtime(), bridge->open_random_write_stream("held", 6, request));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the open reaches the build
  auto check = base::spawn(bridge->runtime(), bridge->check_shared_session("held", 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(check.is_finished());  // held back by the build
  EXPECT_FALSE(open.is_finished());
  release.set_value();
  auto opened = run(*bridge, open.join()).value();
  auto checked = run(*bridge, check.join()).value();
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(*checked, opened->stream);
  for (auto& job : hold) run(*bridge, job.join());
  ASSERT_TRUE(run(*bridge, opened->stream->async_abort()));
  bridge->shutdown();
}

// An open that names no version is for a new object: it asks the service nothing, starts empty and
// may replace what is stored. A live stream of the identity serves it when it has a version or may
// replace an object too; one for a new object that may not replace is replaced.
TEST_F(BridgeStreamsTest, AnOpenWithoutAVersionIsANewObjectAndAsksNothing) {
  ASSERT_TRUE(emu_->put_object("bkt", "stored", "content"));
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  emu_->clear_requests();
  auto opened = run(*bridge, bridge->open_random_write_stream("stored", 2, RandomWriteOpenRequest{}));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE(opened->base);
  EXPECT_EQ(opened->stream->size(), 0u);
  EXPECT_EQ(read_at(*bridge, *opened->stream, 0, 16), "");
  const auto& requests = emu_->requests();
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) { return r.key == "stored"; }));
  ASSERT_TRUE(run(*bridge, opened->stream->async_write(0, bytes("new"))));
  ASSERT_TRUE(run(*bridge, opened->stream->async_close()));
  EXPECT_EQ(emu_->object_data("bkt", "stored"), "new");

  RandomWriteOpenRequest may_not_replace;
  may_not_replace.mode = true;
  auto first = run(*bridge, bridge->open_random_write_stream("other", 3, may_not_replace));
  ASSERT_TRUE(first);
  auto second = run(*bridge, bridge->open_random_write_stream("other", 3, RandomWriteOpenRequest{}));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reused);
  auto third = run(*bridge, bridge->open_random_write_stream("other", 3, RandomWriteOpenRequest{}));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->reused);
  EXPECT_EQ(third->stream, second->stream);
  ASSERT_TRUE(run(*bridge, second->stream->async_abort()));
  bridge->shutdown();
}

// The openers a mounted core uses: a reader's stream is named by its inode in the bridge's line;
// one random opener serves writers and streams of their own.
TEST_F(BridgeStreamsTest, OpenersNameReadersByInodeAndShareOneRandomOpener) {
  ASSERT_TRUE(emu_->put_object("bkt", "m", "content"));
  auto bridge = make(qoz_config("bkt"));
  ASSERT_TRUE(bridge);
  auto openers = fs::bridge_stream_openers(bridge);
  auto status = run(*bridge, bridge->get_file_status("m")).value().value();
  {
    base::log::LogCapture capture("qoz_fuse_lite::nc_bridge=debug");
    auto reader = run(*bridge, openers->read(fs::ReadStreamOpen{"m", 42, status.size, status.etag, std::nullopt}));
    ASSERT_TRUE(reader) << reader.error().display();
    std::vector<base::log::CapturedEvent> opens;
    for (auto& e : capture.events()) {
      if (e.message == "open_read_stream" && e.field("key") == "m") opens.push_back(e);
    }
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].level, base::log::Level::debug);
    EXPECT_EQ(opens[0].field("stream_id"), "42");
    EXPECT_EQ(read_at(*bridge, **reader, 0, 16), "content");
    ASSERT_TRUE(run(*bridge, (*reader)->async_close()));
  }
  auto held = run(*bridge, bridge->open_random_write_stream("m", 5, RandomWriteOpenRequest{})).value();
  // A writer of inode 5 shares the stream registered for it.
  fs::RandomStreamOpen writer;
  writer.key = "m";
  writer.ino = 5;
  auto shared = run(*bridge, openers->random(writer));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, held.stream);
  // Metadata writes and truncates get streams of their own.
  RandomWriteOpenInputs inputs;  // the object's own attributes, as a metadata write opens it
  inputs.base.content_type = "text/x-kept";
  inputs.etag = status.etag;
  inputs.size = status.size;
  auto first = run(*bridge, openers->random(fs::own_stream_request("m", inputs)));
  auto second = run(*bridge, openers->random(fs::own_stream_request("m", inputs)));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);        // never reused between metadata writes
  EXPECT_NE(*first, held.stream);    // nor handed a writer's stream
  EXPECT_EQ((*first)->size(), 7u);   // on the object's content, known without a HEAD
  // The change goes in as the core's metadata write makes it.
  ASSERT_TRUE(run(*bridge, (*first)->async_update_attr(true, {{"mode", "33261"}})));
  ASSERT_TRUE(run(*bridge, (*first)->async_close()));
  auto after = run(*bridge, bridge->get_file_status("m")).value().value();
  EXPECT_EQ(after.user_metadata["mode"], "33261");
  auto head = run(*bridge, bridge->head_key("m")).value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.content_type, "text/x-kept");
  EXPECT_EQ(emu_->object_data("bkt", "m"), "content");
  ASSERT_TRUE(run(*bridge, (*second)->async_abort()));
  bridge->shutdown();
}

TEST_F(BridgeStreamsTest, ConstructionRefusals) {
  struct Case {
    const char* name;
    std::function<void(FuseConfig&)> change;
    BridgeInitError::Kind kind;
    std::string text;  // a part of the described error
  };
  const Case cases[] = {
      {"buffer quota below two parts", [](FuseConfig& c) { c.max_io_buffer_size = 12 * kMiB; },
       BridgeInitError::Kind::client, "cannot hold one part of 8388608 bytes"},
      {"kms without key id", [](FuseConfig& c) { c.qoz_sse = " KMS "; }, BridgeInitError::Kind::config,
       "qoz_sse=kms requires qoz_sse_kms_key_id to be set"},
      {"custom domain on the directory service",
       [this](FuseConfig& c) {
         c = jov_config();
         c.qoz_is_custom_domain = true;
       },
       BridgeInitError::Kind::client, "is_custom_domain is not supported for QuorvantelJov"},
      // The encryption settings are read only once the client exists: its refusal comes first.
      {"bad encryption after a refused client",
       [this](FuseConfig& c) {
         c = jov_config();
         c.qoz_is_custom_domain = true;
         c.qoz_sse = "des";
       },
       BridgeInitError::Kind::client, "is_custom_domain is not supported for QuorvantelJov"},
      // Every encrypted read and write would be refused there: the mount is refused instead.
      {"encryption on the directory service",
       [this](FuseConfig& c) {
         c = jov_config();
         c.qoz_sse = "qoz";
       },
       BridgeInitError::Kind::config, std::string(kSseNotOnJov)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = qoz_config("bkt");
    c.change(config);
    auto made = new_nc_bridge(config, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, c.kind);
    EXPECT_NE(describe_bridge_init_error(made.error()).find(c.text), std::string::npos)
        << describe_bridge_init_error(made.error());
  }
  // Two parts fit: the mount goes ahead.
  auto config = qoz_config("bkt");
  config.max_io_buffer_size = 16 * kMiB;
  auto bridge = make(config);
  ASSERT_TRUE(bridge);
  bridge->shutdown();
}

TEST(BridgeOptions, EncryptionSettings) {
  struct Case {
    std::optional<std::string> sse, kms, key, md5;
    std::variant<std::monostate, nc::UniSse, std::string> want;  // none, a choice, or a refusal
  };
  const Case cases[] = {
      {std::nullopt, {}, {}, {}, std::monostate{}},
      {"", {}, {}, {}, std::monostate{}},
      {" AES256 ", {}, {}, {}, nc::UniSse{nc::UniSseServiceManaged{}}},
      {"sse-kms", "kid", {}, {}, nc::UniSse{nc::UniSseKms{"kid"}}},
      {"kms", "", {}, {}, std::string("qoz_sse=kms requires qoz_sse_kms_key_id to be set")},
      {"SSE-C", {}, "k64", "m64", nc::UniSse{nc::UniSseCustomerKey{"k64", "m64"}}},
      {"c", {}, {}, "m64", std::string("qoz_sse=c requires qoz_sse_c_key (base64 of 32-byte customer key)")},
      {"customer", {}, "k64", {}, std::string("qoz_sse=c requires qoz_sse_c_key_md5 (base64 MD5 of the key)")},
      {"des", {}, {}, {}, std::string("Unknown qoz_sse value: des (expected one of: qoz | kms | c)")},
      {"   ", {}, {}, {}, std::string("Unknown qoz_sse value:  (expected one of: qoz | kms | c)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sse.value_or("<absent>"));
    FuseConfig config = default_fuse_config();
    config.qoz_sse = c.sse;
    config.qoz_sse_kms_key_id = c.kms;
    config.qoz_sse_c_key = c.key;
    config.qoz_sse_c_key_md5 = c.md5;
    auto parsed = parse_sse_option(config);
    if (const auto* refusal = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *refusal);
    } else if (const auto* choice = std::get_if<nc::UniSse>(&c.want)) {
      ASSERT_TRUE(parsed && *parsed);
      EXPECT_EQ(**parsed, *choice);
      EXPECT_EQ(write_options_from_config(config, *parsed).sse, *choice);
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_FALSE(*parsed);
    }
  }
}

// The random read-write context gets every setting the configuration has for it.
TEST(BridgeOptions, RandomWriteSettingsFromTheConfiguration) {
  FuseConfig config = default_fuse_config();
  config.part_size = 16 * kMiB;
  config.random_write_flush_interval = 7;
  config.random_write_max_flush_once = 3;
  config.random_write_recycle_interval = 11;
  config.random_write_recycle_closed_interval = 13;
  config.max_open_disk_files = 17;
  config.write_policy = WritePolicy::remote;
  const nc::UniSse kms{nc::UniSseKms{"kid"}};
  const auto o = random_write_options_from_config(config, kms);
  EXPECT_EQ(o.part_size, std::int64_t{16 * kMiB});
  EXPECT_EQ(o.flush_interval_secs, 7);
  EXPECT_EQ(o.max_flush_once, 3);
  EXPECT_EQ(o.recycle_interval_secs, 11);
  EXPECT_EQ(o.recycle_closed_interval_secs, 13);
  EXPECT_EQ(o.max_open_disk_files, 17);
  EXPECT_TRUE(o.remote_write_policy);
  EXPECT_EQ(o.sse, kms);
  EXPECT_EQ(o.src_sse, kms);
  EXPECT_FALSE(o.writeback_close);
  EXPECT_FALSE(o.recycle_local_cache);
  config.write_policy = WritePolicy::local;
  EXPECT_FALSE(random_write_options_from_config(config, std::nullopt).remote_write_policy);
  EXPECT_FALSE(random_write_options_from_config(config, std::nullopt).src_sse);
}

TEST(BridgeOptions, BufferBudget) {
  struct Case {
    std::uint64_t configured;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> want;  // nothing: refused
  };
  const Case cases[] = {
      {0, 17179869184ULL, 10307921508ULL},
      {0, 17476270, 10485762},
      {0, 17476269, std::nullopt},
      {0, std::nullopt, 1073741824},
      {4 * kMiB, 1024, 4 * kMiB},  // the client raises small budgets itself
  };
  for (const auto& c : cases) {
    FuseConfig config = default_fuse_config();
    config.max_io_buffer_size = c.configured;
    auto budget = io_buffer_budget(config, c.memory);
    if (!c.want) {
      ASSERT_FALSE(budget);
      EXPECT_EQ(budget.error(), "available memory 17476269 bytes cannot provide the minimum NC buffer budget 10485760 bytes");
    } else {
      ASSERT_TRUE(budget) << budget.error();
      EXPECT_EQ(*budget, *c.want);
    }
  }
  // The staging folder and its quota are handed over only where sequential writes stage on disk.
  FuseConfig memory = default_fuse_config();
  memory.compatible_mode = false;
  memory.seq_write_store = SeqWriteStore::memory;
  EXPECT_FALSE(client_options_from_config(memory, 0).temp_dir);
  memory.seq_write_store = SeqWriteStore::disk;
  EXPECT_TRUE(client_options_from_config(memory, 0).temp_dir);
}

// A mount whose native-client runtime cannot start all its threads, in a process with room for
// two more thread stacks: the bridge answers the runtime error naming the cause, and leaves no
// thread running. Exits 0, or with the step that failed on stderr.
[[noreturn]] void build_bridge_without_room() {
  auto fail = [](const std::string& step) {
    std::fprintf(stderr, "failed: %s\n", step.c_str());
    std::_Exit(1);
  };
  FuseConfig config = default_fuse_config();
  config.bucket = "bkt";
  config.region = "r1";
  config.endpoint = "http://127.0.0.1:9";
  config.access_key_id = "AK";
  config.secret_access_key = "SK";
  config.max_io_buffer_size = 64 * kMiB;
  config.max_nc_threads = 8;
  if (!test_support::leave_room_for_stacks(2)) fail("cannot limit the address space");
  auto made = new_nc_bridge(config);
  if (made) fail("the bridge was built");
  if (made.error().kind != BridgeInitError::Kind::runtime) fail(describe_bridge_init_error(made.error()));
  const std::string want = "Failed to build NC runtime: message: build runtime error, cause: " +
                           std::generic_category().message(EAGAIN);
  if (describe_bridge_init_error(made.error()) != want) fail(describe_bridge_init_error(made.error()));
  if (test_support::live_threads_named(nc::kNcRuntimeName) != 0) fail("threads left running");
  std::_Exit(0);
}

TEST(BridgeOptions, RuntimeThatCannotStartIsAnError) {
  if (test_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtime dies when the address space runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_bridge_without_room(), ::testing::ExitedWithCode(0), "");
}

TEST(BridgeOptions, WriteQuotaMustHoldThreeParts) {
  struct Case {
    std::uint64_t limit;
    std::int64_t part;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {0, -5, std::nullopt},
      {25165824, 8388608, std::nullopt},
      {25165823, 8388608, "write quota 25165823 must be at least 25165824 for write part size 8388608"},
      {20971520, 8388608, "write quota 20971520 must be at least 25165824 for write part size 8388608"},
      {1, -1, "write part size -1 is too large to calculate its minimum quota"},
      {1, INT64_MAX, fmt::format("write part size {} is too large to calculate its minimum quota", INT64_MAX)},
  };
  for (const auto& c : cases) {
    nc::QuotaLimiter quota(c.limit);
    EXPECT_EQ(nc::check_write_quota(quota, c.part), c.want) << c.limit << " " << c.part;
  }
}

}  // namespace
}  // namespace qoz::fs::bridge
