// The in-memory back end answers as the object back end over the emulator does: one scenario runs
// on both and every step's outcome must agree. Then the fault hooks.
#include "tests/support/fake_backend.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "tests/support/byte_streams.hpp"
#include "tests/support/qoz_emulator_backend.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::nc::testing {
namespace {

UniChunks chunks(std::string_view s) { return {UniChunk::from_string(std::string(s))}; }

// What a step's outcome looks like when two back ends are compared.
std::string outcome(const UniError& e) {
  if (e.is_server()) return fmt::format("error {} {}", e.status_code(), e.code());
  return "error client " + e.message();
}

class FakeBackendTest : public ::testing::Test {
 protected:
  template <class T>
  UniResult<T> run(UniFuture<T> op) {
    auto r = base::block_on(runtime_.executor(), std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Runs `op` and condenses its outcome with `show` (or "ok").
  template <class T>
  std::string step(UniFuture<T> op, std::function<std::string(T&)> show = {}) {
    auto r = run(std::move(op));
    if (!r) return outcome(r.error());
    return show ? show(*r) : std::string("ok");
  }

  std::string read(UniClient& c, const std::string& bucket, const std::string& key,
                   std::optional<std::string> range = std::nullopt) {
    return step<UniGetObjectOutput>(
        c.get_object(bucket, key, std::nullopt, std::nullopt, std::move(range), std::nullopt, std::nullopt),
        [&](UniGetObjectOutput& out) {
          auto body = base::block_on(runtime_.executor(), read_all(*out.body));
          return body && *body ? fmt::format("{} [{}]", **body, out.content_range) : std::string("body error");
        });
  }

  std::string list(UniClient& c, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                   std::int64_t page) {
    std::string all;
    std::string token;
    for (int pages = 0; pages < 20; ++pages) {
      auto r = run(c.list_objects(bucket, prefix, page, delimiter, token, "", false));
      if (!r) return outcome(r.error());
      for (auto& o : r->contents) all += o.key + (o.is_dir.value_or(false) ? "(dir) " : " ");
      for (auto& p : r->common_prefixes) all += "[" + p.prefix + "] ";
      if (r->left_out > 0) all += fmt::format("({} left out) ", r->left_out);
      if (!r->is_truncated) return all;
      token = r->next_continuation_token;
      all += "| ";
    }
    return "too many pages";
  }

  // The scenario, condensed into one line per step.
  std::vector<std::string> scenario(UniClient& c) {
    std::vector<std::string> out;
    auto put = [&](const std::string& bucket, const std::string& key, std::string_view data, UniWriteOptions o = {}) {
      return step<UniPutObjectOutput>(c.put_object_from_buffer(bucket, key, chunks(data),
                                                               static_cast<std::int64_t>(data.size()), std::move(o),
                                                               std::nullopt, std::nullopt));
    };
    for (const auto* k : {"a/1", "a/2", "a.txt", "b", "c/d/e"}) out.push_back(put("bkt", k, k));
    out.push_back(read(c, "bkt", "a/1", "bytes=1-2"));
    out.push_back(read(c, "bkt", "a.txt"));
    out.push_back(read(c, "bkt", "a.txt", "bytes=10-20"));
    out.push_back(read(c, "bkt", "missing"));
    out.push_back(read(c, "nobucket", "x"));
    out.push_back(list(c, "bkt", "", "/", 2));
    out.push_back(list(c, "bkt", "a", "/", 1));
    out.push_back(list(c, "bkt", "", "", 3));
    out.push_back(list(c, "bkt", "", "/", 0));
    // Keys with a piece no name can be: a listing without delimiter (a walk) has every one of them,
    // a listing by levels none.
    for (const auto* k : {"w/", "w/./q", "w//q", "w/../q", "w/.."}) out.push_back(put("bkt", k, k));
    out.push_back(put("bkt", std::string("w/n\0l", 5), "n"));
    out.push_back(list(c, "bkt", "w/", "", 2));
    out.push_back(list(c, "bkt", "w/", "/", -1));
    out.push_back(list(c, "bkt", "w", "", -1));

    UniWriteOptions if_match;
    if_match.if_match = "\"nope\"";
    out.push_back(put("bkt", "fresh", "x", if_match));
    out.push_back(put("bkt", "b", "x", if_match));
    UniWriteOptions forbid;
    forbid.forbid_overwrite = true;
    out.push_back(put("bkt", "b", "x", forbid));
    out.push_back(read(c, "bkt", "b"));

    auto append = [&](const std::string& key, std::string_view data, std::optional<std::int64_t> offset,
                      std::string bucket = "bkt") {
      return step<UniAppendObjectOutput>(
          c.append_object_from_buffer(bucket, key, chunks(data), static_cast<std::int64_t>(data.size()), offset,
                                      std::nullopt, {}, std::nullopt),
          [](UniAppendObjectOutput& o) { return fmt::format("next {}", o.next_append_offset); });
    };
    out.push_back(append("log", "ab", std::nullopt));
    out.push_back(append("log", "cd", 2));
    out.push_back(append("log", "zz", 2));
    out.push_back(append("b", "zz", 1));
    out.push_back(append("new-log", "zz", 5));
    out.push_back(read(c, "bkt", "log"));

    out.push_back(step<UniCopyObjectOutput>(
        c.copy_object("bkt", "copy", "bkt", "b", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt)));
    out.push_back(step<UniCopyObjectOutput>(
        c.copy_object("bkt", "copy2", "bkt", "missing", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt)));
    out.push_back(step<UniRenameObjectOutput>(c.rename_object("bkt", "copy", "moved", false, false)));
    out.push_back(step<UniRenameObjectOutput>(c.rename_object("bkt", "copy", "moved", false, false)));
    out.push_back(step<UniRenameObjectOutput>(c.rename_object("bkt", "b", "moved", false, true)));
    out.push_back(read(c, "bkt", "moved"));

    UniMetaParameters meta;
    meta.meta = {{"mode", "755"}};
    out.push_back(step<UniSetObjectMetaOutput>(c.set_object_meta("bkt", "moved", std::nullopt, meta)));
    out.push_back(step<UniSetObjectMetaOutput>(c.set_object_meta("bkt", "missing", std::nullopt, meta)));
    out.push_back(step<UniHeadObjectOutput>(c.head_object("bkt", "moved", std::nullopt, std::nullopt),
                                            [](UniHeadObjectOutput& h) {
                                              return fmt::format("{} {} {}", h.object.key, h.object.content_length,
                                                                 h.object.meta.at("mode"));
                                            }));

    auto created = run(c.create_multipart_upload("bkt", "mp", {}, std::nullopt));
    out.push_back(created ? "created" : outcome(created.error()));
    if (created) {
      const auto id = created->upload_id;
      auto p2 = run(c.upload_part_from_buffer("bkt", "mp", id, 2, chunks("22"), 2, std::nullopt, std::nullopt));
      auto p1 = run(c.upload_part_from_stream("bkt", "mp", id, 1, make_chunk_stream(chunks("1")), 1, std::nullopt,
                                              std::nullopt));
      out.push_back(p1 && p2 ? "parts" : "part error");
      if (p1 && p2) {
        out.push_back(step<UniCompleteMultipartUploadOutput>(
            c.complete_multipart_upload("bkt", "mp", id, {{1, "\"wrong\""}}, false, std::nullopt)));
        out.push_back(step<UniCompleteMultipartUploadOutput>(
            c.complete_multipart_upload("bkt", "mp", id, {{2, p2->etag}, {1, p1->etag}}, false, std::nullopt)));
      }
      out.push_back(read(c, "bkt", "mp"));
      out.push_back(step<UniAbortMultipartUploadOutput>(c.abort_multipart_upload("bkt", "mp", id)));
    }

    out.push_back(step<UniDeleteObjectOutput>(c.delete_object("bkt", "moved", std::nullopt, std::nullopt, false)));
    out.push_back(step<UniDeleteObjectOutput>(c.delete_object("bkt", "moved", std::nullopt, std::nullopt, false)));
    out.push_back(step<UniDeleteObjectOutput>(c.delete_object("bkt", "log", std::nullopt, "\"nope\"", false)));
    out.push_back(step<UniDeleteObjectOutput>(c.delete_object("bkt", "gone", std::nullopt, "\"nope\"", false)));

    // A hierarchical bucket: folders exist as markers, move and delete as wholes.
    out.push_back(put("tree", "x/y/z", "zed"));
    // A hierarchical bucket takes appends to a file that was put, never to a folder.
    out.push_back(append("x/y/z", "!", 3, "tree"));
    out.push_back(append("x/y/", "!", 0, "tree"));
    out.push_back(list(c, "tree", "x/", "/", -1));
    out.push_back(step<UniHeadObjectOutput>(c.head_object("tree", "x/", std::nullopt, std::nullopt),
                                            [&](UniHeadObjectOutput& h) {
                                              return fmt::format("dir {}", h.header.contains(std::string(
                                                                               c.directory_marker_header())));
                                            }));
    for (const auto* k : {"x/y", "x/y/", "x/y/z"}) {
      out.push_back(step<UniGetFileStatusOutput>(c.get_file_status("tree", k),
                                                 [](UniGetFileStatusOutput& s) { return s.key; }));
    }
    for (const auto* k : {"c", "c/d", "a.tx"}) {
      out.push_back(step<UniGetFileStatusOutput>(c.get_file_status("bkt", k),
                                                 [](UniGetFileStatusOutput& s) { return s.key; }));
    }
    out.push_back(step<UniHeadObjectOutput>(c.head_object("tree", "nothing", std::nullopt, std::nullopt)));
    out.push_back(step<UniDeleteObjectOutput>(c.delete_object("tree", "x/", std::nullopt, std::nullopt, false)));
    out.push_back(step<UniRenameFolderOutput>(c.rename_folder("tree", "x/", "w/", false, false)));
    out.push_back(list(c, "tree", "", "", -1));
    out.push_back(step<UniDeleteObjectOutput>(c.delete_object("tree", "w/", std::nullopt, std::nullopt, true)));
    out.push_back(list(c, "tree", "", "", -1));
    out.push_back(step<UniGetBucketTypeOutput>(c.get_bucket_type("tree"),
                                               [](UniGetBucketTypeOutput& t) { return fmt::format("{}", t.is_hns); }));
    return out;
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "fake-test"}};
};

TEST_F(FakeBackendTest, AnswersAsTheObjectBackEndOverTheEmulatorDoes) {
  auto emu = test_support::start_qoz_emulator({"bkt"}, {"tree"});
  ASSERT_TRUE(emu) << emu.error();
  auto real = test_support::new_qoz_emulator_backend(**emu, runtime_.executor());
  ASSERT_TRUE(real) << real.error().to_string();
  const auto expected = scenario(**real);
  (void)base::block_on(runtime_.executor(), (*real)->close());

  FakeBackend fake(FakeBackendOptions{.buckets = {"bkt"}, .hns_buckets = {"tree"}, .directory_service = false});
  const auto actual = scenario(fake);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "step " << i;
}

TEST_F(FakeBackendTest, FaultRulesAndHook) {
  FakeBackend fake;
  fake.fail_next("put_object_from_buffer", client_error_from_str("boom"), 1, "k");
  auto put = [&](const std::string& key) {
    return run(fake.put_object_from_buffer("bkt", key, chunks("v"), 1, {}, std::nullopt, std::nullopt));
  };
  EXPECT_TRUE(put("other"));
  auto refused = put("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "boom");
  EXPECT_FALSE(fake.data("bkt", "k"));
  EXPECT_TRUE(put("k"));

  // The effect stays; only the answer is lost.
  fake.fail_after_effect("rename_object", client_error_from_str("answer lost"));
  auto renamed = run(fake.rename_object("bkt", "k", "k2", false, false));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(fake.data("bkt", "k2"), "v");
  EXPECT_FALSE(fake.data("bkt", "k"));

  int asked = 0;
  fake.set_fault_hook([&](const FakeCall& call) -> boost::asio::awaitable<std::optional<UniError>> {
    ++asked;
    if (call.operation == "head_object") co_return client_error_from_str("hooked " + call.key);
    co_return std::nullopt;
  });
  EXPECT_EQ(run(fake.head_object("bkt", "k2", std::nullopt, std::nullopt)).error().message(), "hooked k2");
  EXPECT_TRUE(run(fake.get_bucket_type("bkt")));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(fake.call_count("put_object_from_buffer"), 3u);
  EXPECT_EQ(fake.calls().back().operation, "get_bucket_type");
}

}  // namespace
}  // namespace qoz::nc::testing
