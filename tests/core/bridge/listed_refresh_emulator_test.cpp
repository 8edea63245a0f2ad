// Listings of objects that another client wrote without metadata, over the real bridge against
// qoz-emulator (a flat and a hierarchical bucket) and the directory-service emulator: each object
// the page leaves incomplete costs one HEAD, folders and described objects none; a vanished object
// is left out, a failed HEAD fails the listing with its error; and a listing inside a metadata request of a
// scheduler with a single metadata permit completes its objects on its borrowed lease.
#include <gtest/gtest.h>

#include <future>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/dir/core_opendir.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/scheduler/fs_scheduler.hpp"
#include "tests/core/support/emulator_cores.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::fs {
namespace {

constexpr int kPlain = 5;

class ListedRefreshOverEmulator : public testing::EmulatorCoresTest {
 protected:
  ListedRefreshOverEmulator() : EmulatorCoresTest("listed-refresh-emulator") {}

  struct Backend {
    std::string label;
    FuseConfig config;
  };
  std::vector<Backend> backends() {
    return {{"flat", qoz_config("bkt")}, {"tree", qoz_config("tree")}, {"jov", jov_config()}};
  }

  // Written as another client would: no metadata, no content type.
  void put_plain(const Backend& b, const std::string& path, std::string data) {
    if (b.label == "jov") {
      ASSERT_TRUE(jov_->put_file("i1", "s1", path, std::move(data))) << path;
    } else {
      ASSERT_TRUE(emu_->put_object(b.config.bucket, path, std::move(data))) << path;
    }
  }
  void fill(const Backend& b, const std::string& dir) {
    for (int i = 0; i < kPlain; ++i) put_plain(b, fmt::format("{}/o{}", dir, i), std::string(10 + i, 'x'));
    put_plain(b, dir + "/sub/inner", "y");
  }
  std::size_t heads(const Backend& b) const {
    std::size_t n = 0;
    if (b.label == "jov") {
      for (const auto& r : jov_->requests()) n += r.operation == "HeadFile";
    } else {
      for (const auto& r : emu_->requests()) n += r.operation == "HeadObject";
    }
    return n;
  }
  void clear(const Backend& b) {
    if (b.label == "jov") {
      jov_->clear_requests();
    } else {
      emu_->clear_requests();
    }
  }
  emulator::Faults& faults(const Backend& b) { return b.label == "jov" ? jov_->faults() : emu_->faults(); }
  static emulator::FaultRule head_fault(const Backend& b, std::string key_regex, int status) {
    emulator::FaultRule r;
    r.operation = b.label == "jov" ? "HeadFile" : "HeadObject";
    r.key_regex = std::move(key_regex);
    r.status = status;
    return r;
  }

  static std::expected<bridge::DirectoryListing, FsError> list(const FuseDispatcher& d, const std::string& key) {
    auto bridge = d.bridge;
    return base::block_on(bridge->runtime(), bridge->bridge_list_directory(key, ContextCapture(RequestContextPtr{})))
        .value();
  }

  static boost::asio::awaitable<void> list_in_request(
      std::shared_ptr<bridge::NCBridge> bridge,
      std::shared_ptr<std::promise<std::expected<bridge::DirectoryListing, FsError>>> done, RequestContextPtr context) {
    const ContextCapture capture(std::move(context));
    auto listed = co_await bridge->bridge_list_directory("leased/", capture);
    done->set_value(std::move(listed));
  }
};

// The listing's files, by key: size and kind as the HEADs described them.
void expect_plain_files(const bridge::DirectoryListing& listing, const std::string& dir,
                        const std::set<int>& missing = {}) {
  std::map<std::string, const bridge::ListedEntry*> by_key;
  for (const auto& e : listing.entries) by_key[e.key] = &e;
  for (int i = 0; i < kPlain; ++i) {
    const std::string key = fmt::format("{}/o{}", dir, i);
    if (missing.contains(i)) {
      EXPECT_FALSE(by_key.contains(key)) << key;
      continue;
    }
    ASSERT_TRUE(by_key.contains(key)) << key;
    const auto& e = *by_key[key];
    EXPECT_TRUE(e.not_directory) << key;
    EXPECT_EQ(e.size, 10 + i) << key;
    EXPECT_NE(e.mtime, 0u) << key;
  }
  ASSERT_TRUE(by_key.contains(dir + "/sub/"));
  EXPECT_FALSE(by_key.at(dir + "/sub/")->not_directory);
}

TEST_F(ListedRefreshOverEmulator, IncompleteObjectsCostOneHeadEachAndFoldersNone) {
  for (const auto& b : backends()) {
    SCOPED_TRACE(b.label);
    auto d = core(b.config);
    ASSERT_TRUE(d);
    fill(b, "plain");
    // An object written with its mode: the page describes it completely.
    auto bridge = d->bridge;
    auto described = base::block_on(bridge->runtime(), bridge->put_object("plain/described", {{"mode", "33188"}},
                                                                          std::nullopt));
    ASSERT_TRUE(described && *described);
    clear(b);
    auto listing = list(*d, "plain/");
    ASSERT_TRUE(listing) << listing.error().display();
    expect_plain_files(*listing, "plain");
    const auto described_entry = std::find_if(listing->entries.begin(), listing->entries.end(),
                                              [](const auto& e) { return e.key == "plain/described"; });
    ASSERT_NE(described_entry, listing->entries.end());
    EXPECT_TRUE(described_entry->not_directory);
    EXPECT_EQ(described_entry->user_meta.at("mode"), "33188");
    const std::size_t first = heads(b);
    EXPECT_EQ(first, static_cast<std::size_t>(kPlain)) << "one HEAD per object without metadata, none per folder";
    // The stored attributes are whatever the page gave plus the HEADs; a second listing asks the
    // same again (nothing is remembered between listings).
    clear(b);
    ASSERT_TRUE(list(*d, "plain/"));
    EXPECT_EQ(heads(b), first);
  }
}

TEST_F(ListedRefreshOverEmulator, VanishedObjectIsLeftOutAndAFailedHeadFailsTheListing) {
  for (const auto& b : backends()) {
    SCOPED_TRACE(b.label);
    auto d = core(b.config);
    ASSERT_TRUE(d);
    fill(b, "gone");
    clear(b);
    faults(b).add(head_fault(b, "gone/o2$", 404));
    auto listing = list(*d, "gone/");
    ASSERT_TRUE(listing) << listing.error().display();
    expect_plain_files(*listing, "gone", {2});

    // Refused for one object: its one HEAD's error is the listing's answer.
    auto refused = head_fault(b, "gone/o3$", 403);
    refused.count = -1;
    faults(b).add(refused);
    auto failed = list(*d, "gone/");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_errno(failed.error(), err::eacces)) << failed.error().display();
    faults(b).clear();
  }
}

TEST_F(ListedRefreshOverEmulator, ListingInsideTheOnlyMetadataPermitCompletesOnItsLease) {
  for (auto b : backends()) {
    SCOPED_TRACE(b.label);
    b.config.max_meta_threads = 1;
    auto d = core(b.config);
    ASSERT_TRUE(d);
    fill(b, "leased");
    clear(b);
    auto done = std::make_shared<std::promise<std::expected<bridge::DirectoryListing, FsError>>>();
    auto answer = done->get_future();
    auto bridge = d->bridge;
    RequestBody body = [bridge, done](RequestContextPtr context) { return list_in_request(bridge, done, context); };
    ASSERT_TRUE(spawn_request(d->scheduler, bridge->runtime(), false, "readdir", body));
    auto listing = answer.get();
    ASSERT_TRUE(listing) << listing.error().display();
    expect_plain_files(*listing, "leased");

    // An opendir served as a synchronous metadata request lists on the same terms.
    auto leased = lookup_blocking(*d, LookupRequest{kRootIno, "leased", {}});
    ASSERT_TRUE(leased) << leased.error().display();
    clear(b);
    auto opened = submit_request(d->scheduler, FsOp::Lookup, [&] { return opendir_entry(*d, {}, leased->ino); });
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(heads(b), static_cast<std::size_t>(kPlain));
    releasedir(*d, leased->ino, *opened);
  }
}

}  // namespace
}  // namespace qoz::fs
