// The directory adapter's frame: namespace split, refusals before anything is sent, conversion of
// the service's and the transport's failures, percent-encoded paths, construction and the
// operations that send nothing.
#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "tests/nativeclient/jov_fixture.hpp"

namespace qoz::nc::jovtest {
namespace {

using JovFrame = JovAdapterTest;

TEST(JovSplitNamespace, SplitsAtTheFirstHash) {
  struct Case {
    std::string bucket;
    std::string instance, space, error;
  };
  const Case cases[] = {
      {"i1#s1", "i1", "s1", ""},   {"i1#", "i1", "", ""},         {"#s1", "", "s1", ""},
      {"#", "", "", ""},           {"a#b#c", "a", "b#c", ""},     {"a##", "a", "#", ""},
      {"", "", "", "empty namespace"}, {"i1s1", "", "", "invalid namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    auto split = split_namespace(c.bucket);
    if (!c.error.empty()) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().message(), c.error);
      EXPECT_TRUE(split.error().is_client());
      continue;
    }
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, c.instance);
    EXPECT_EQ(split->second, c.space);
  }
}

// Every refusal comes back as a client error without cause or URL, and nothing reaches the service.
TEST_F(JovFrame, RefusalsSendNothing) {
  auto& c = *client;
  const auto failure = [&](auto op) -> std::string {
    auto r = run(std::move(op));
    if (r) return "<succeeded>";
    EXPECT_TRUE(r.error().is_client());
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_TRUE(r.error().client()->request_url.empty());
    return r.error().message();
  };
  UniWriteOptions lower_standard;
  lower_standard.storage_class = "standard";
  lower_standard.sse = UniSseServiceManaged{};
  UniWriteOptions acl;
  acl.canned_acl = "private";
  UniWriteOptions empty_if_match;
  empty_if_match.if_match = "";
  UniMetaParameters cache;
  cache.cache_control = "no-cache";
  UniMetaParameters replace;
  replace.metadata_directive = UniMetadataDirective::replace;
  const std::string ro = " is not supported for jov client";

  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"head_bucket not supported for jov client", [&] { return failure(c.head_bucket("i1#s1")); }},
      {"create_bucket not supported for jov client", [&] { return failure(c.create_bucket("i1#s1", "hns")); }},
      {"delete_bucket not supported for jov client", [&] { return failure(c.delete_bucket("i1#s1")); }},
      {"list_buckets not supported for jov client", [&] { return failure(c.list_buckets(std::nullopt, std::nullopt)); }},
      {"list_versions not supported for jov client",
       [&] { return failure(c.list_versions("i1#s1", "", 10, "/", "", "")); }},
      {"list_multipart_uploads not supported for jov client",
       [&] { return failure(c.list_multipart_uploads("bad", "", "", "", 10)); }},
      {"put_object_tags not supported for jov client", [&] { return failure(c.put_object_tags("i1#s1", "k", {})); }},
      {"get_object_tags not supported for jov client", [&] { return failure(c.get_object_tags("i1#s1", "k")); }},
      {"delete_object_tags not supported for jov client", [&] { return failure(c.delete_object_tags("", "k")); }},
      {"pre_signed_url not supported for jov client",
       [&] { return failure(c.pre_signed_url("GET", "i1#s1", "k", 60, {}, {}, "", std::nullopt, false)); }},
      {"get_symlink not supported for jov client", [&] { return failure(c.get_symlink("i1#s1", "k")); }},
      {"put_symlink not supported for jov client",
       [&] { return failure(c.put_symlink("i1#s1", "k", "i1#s1", "t", {}, std::nullopt)); }},
      {"append_object_from_buffer not supported for jov client",
       [&] { return failure(c.append_object_from_buffer("i1#s1", "k", chunks_of({"x"}), 1, 0, 0, {}, std::nullopt)); }},
      {"append_object_from_file not supported for jov client",
       [&] { return failure(c.append_object_from_file("i1#s1", "k", "/no/such/file", 1, 0, 0, {}, std::nullopt)); }},
      {"invalid namespace",  // an append checks the namespace before it refuses
       [&] { return failure(c.append_object_from_buffer("i1s1", "k", std::nullopt, 0, std::nullopt, std::nullopt, {}, std::nullopt)); }},
      {"do_head_uploaded_part is not supported for jov client",
       [&] { return failure(c.head_uploaded_part("i1#s1", "k", "u", 1, std::nullopt)); }},
      {"get_uploaded_part::upload_id is empty",
       [&] { return failure(c.get_uploaded_part("i1#s1", "k", "", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt)); }},
      {"get_uploaded_part::sse" + ro,
       [&] { return failure(c.get_uploaded_part("bad", "k", "u", 1, std::nullopt, std::nullopt, std::nullopt, UniSseKms{"k"})); }},
      {"get_object::version_id|sse" + ro,
       [&] { return failure(c.get_object("bad", "k", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt)); }},
      {"head_object::version_id|sse" + ro,
       [&] { return failure(c.head_object("i1#s1", "k", std::nullopt, UniSseServiceManaged{})); }},
      {"list_objects::start_after" + ro, [&] { return failure(c.list_objects("bad", "", 10, "/", "", "a", false)); }},
      {"delete_object::version_id" + ro,
       [&] { return failure(c.delete_object("i1#s1", "k", "", std::nullopt, false)); }},
      {"delete_object::if_match|recursive" + ro,
       [&] { return failure(c.delete_object("i1#s1", "dir/", std::nullopt, "\"etag\"", true)); }},
      {"put_object_from_buffer::storage_class" + ro,
       [&] { return failure(c.put_object_from_buffer("bad", "k", std::nullopt, 0, lower_standard, std::nullopt, std::nullopt)); }},
      {"put_object_from_stream::sse|canned_acl" + ro,
       [&] { return failure(c.put_object_from_stream("i1#s1", "k", nullptr, 0, acl, std::nullopt, std::nullopt)); }},
      {"invalid namespace",  // the header-settings refusal comes after the split
       [&] { return failure(c.put_object_from_file("bad", "k", "/no/file", -1, std::nullopt, {}, cache, std::nullopt)); }},
      {"put_object_from_file::cache_control|content_disposition|content_encoding|content_language|expires" + ro,
       [&] { return failure(c.put_object_from_file("i1#s1", "k", "/no/file", -1, std::nullopt, {}, cache, std::nullopt)); }},
      {"copy_object::storage_class" + ro,
       [&] { return failure(c.copy_object("bad", "k", "bad", "s", std::nullopt, "REPLACE", lower_standard, cache, std::nullopt)); }},
      {"copy_object::meta_directive" + ro,
       [&] { return failure(c.copy_object("i1#s1", "k", "i1#s1", "s", std::nullopt, "REPLACE", {}, std::nullopt, std::nullopt)); }},
      {"copy_object::content_type|forbid_overwrite|if_match|sse|src_sse|canned_acl" + ro,
       [&] { return failure(c.copy_object("i1#s1", "k", "i1#s1", "s", std::nullopt, "COPY", empty_if_match, std::nullopt, std::nullopt)); }},
      {"copy_object::meta_parameters" + ro,
       [&] { return failure(c.copy_object("i1#s1", "k", "i1#s1", "s", std::nullopt, std::nullopt, {}, UniMetaParameters{}, std::nullopt)); }},
      {"copy_object::src_instance_id must be same as instance_id",
       [&] { return failure(c.copy_object("i1#s1", "k", "i2#s1", "s", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt)); }},
      {"upload_part_copy::src_bucket must be same as bucket for jov client",
       [&] { return failure(c.upload_part_copy("i1#s1", "k", "i1#s1 ", "s", "u", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt)); }},
      {"upload_part_copy::sse|src_sse" + ro,
       [&] { return failure(c.upload_part_copy("i1#s1", "k", "i1#s1", "s", "u", 1, std::nullopt, std::nullopt, std::nullopt, UniSseServiceManaged{})); }},
      {"set_object_meta::version_id" + ro, [&] { return failure(c.set_object_meta("i1#s1", "k", "", cache)); }},
      {"set_object_meta::cache_control|content_disposition|content_encoding|content_language|expires|metadata_directive" + ro,
       [&] { return failure(c.set_object_meta("i1#s1", "k", std::nullopt, replace)); }},
      {"rename_object::recursive_mkdir" + ro, [&] { return failure(c.rename_object("bad", "a", "b", true, false)); }},
      {"rename_folder::recursive_mkdir" + ro, [&] { return failure(c.rename_folder("i1#s1", "a/", "b/", true, false)); }},
      {"create_multipart_upload::sse|canned_acl" + ro,
       [&] { return failure(c.create_multipart_upload("i1#s1", "k", acl, std::nullopt)); }},
      {"create_multipart_upload::cache_control|content_disposition|content_encoding|content_language|expires" + ro,
       [&] { return failure(c.create_multipart_upload("i1#s1", "k", {}, cache)); }},
      {"upload_part_from_file::sse" + ro,
       [&] { return failure(c.upload_part_from_file("i1#s1", "k", "u", 1, "/no/file", -1, "md5", std::nullopt, UniSseKms{})); }},
      {"client error: if_match cannot be used with forbid_overwrite",
       [&] { return failure(c.complete_multipart_upload("i1#s1", "k", "u", {}, true, "\"e\"")); }},
      {"client error: invalid if-match header: failed to parse header value",
       [&] { return failure(c.get_object("i1#s1", "k", std::nullopt, "a\nb", std::nullopt, std::nullopt, std::nullopt)); }},
      {"client error: invalid if-match header: failed to parse header value",
       [&] { return failure(c.delete_object("i1#s1", "k", std::nullopt, "a\x7f", false)); }},
      {"client error: invalid copy-source-if-match header: failed to parse header value",
       [&] { return failure(c.copy_object("i1#s1", "k", "i1#s2", "s", "\x01", std::nullopt, {}, std::nullopt, std::nullopt)); }},
      {"empty namespace", [&] { return failure(c.get_bucket_quota("")); }},
      {"invalid namespace", [&] { return failure(c.abort_multipart_upload("i1", "k", "u")); }},
  };
  sent();
  for (const auto& [expected, call] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(call(), expected);
    EXPECT_TRUE(sent().empty()) << "a refused call sent a request";
  }
}

TEST_F(JovFrame, OperationsWithoutARequest) {
  const auto type = run(client->get_bucket_type(""));
  ASSERT_TRUE(type);
  EXPECT_TRUE(type->is_hns);
  EXPECT_EQ(type->status_code, 0u);
  EXPECT_TRUE(type->request_id.empty());
  EXPECT_TRUE(type->header.empty());
  EXPECT_EQ(client->directory_marker_header(), "x-jov-is-folder");
  EXPECT_TRUE(client->is_directory_service());
  run(client->close());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(run(client->get_bucket_quota("i1#s1"))) << "close leaves later operations working";
}

TEST_F(JovFrame, ConstructionRefusals) {
  JovUniClientOptions options;
  options.executor = runtime.executor();
  options.auth = JovOAuthAuth{"at", std::nullopt};
  auto oauth = new_jov_uni_client(options);
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error().message(), "client error: oauth: refresh_token must not be empty");
  options.auth = JovYrbAuth{};
  auto yrb = new_jov_uni_client(options);
  ASSERT_FALSE(yrb);
  EXPECT_EQ(yrb.error().message(), "YRB auth_type is not supported for QuorvantelJov");
}

// Both SDK clients share one OAuth token: reads and writes go out with the bearer token that one
// refresh fetched.
TEST_F(JovFrame, OAuthTokenIsSharedByBothClients) {
  auto oauth = make_client(JovOAuthAuth{"", "rt-1"});
  ASSERT_TRUE(oauth);
  ASSERT_TRUE(run(oauth->put_object_from_buffer("i1#s1", "o", chunks_of({"x"}), 1, {}, std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(oauth->get_bucket_quota("i1#s1")));
  EXPECT_EQ(jov->tokens_issued(), 1u);
  for (const auto& r : sent()) {
    if (r.operation == "OAuthToken") continue;
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ")) << r.operation;
  }
}

TEST_F(JovFrame, UserAgentNamesTheNativeClient) {
  auto tagged = make_client(JovAccessKeyAuth{kAk, kSk, std::nullopt}, std::pair<std::string, std::string>{"k", "v"});
  ASSERT_TRUE(run(tagged->get_bucket_quota("i1#s1")));
  const auto agent = sent().at(0).header("User-Agent").value_or("");
  EXPECT_TRUE(agent.starts_with("qv-jov-sdk/2.0.2 (")) << agent;
  EXPECT_TRUE(agent.ends_with(") -- pirdex/nativeclient/1.1.21(k/v)")) << agent;
}

TEST_F(JovFrame, RefreshedCredentialsSignTheNextRequests) {
  ASSERT_TRUE(run(client->refresh_credential("AKWRONG", kSk, std::nullopt)));
  auto refused = run(client->get_bucket_quota("i1#s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "403 InvalidAccessKeyId");
  ASSERT_TRUE(run(client->refresh_credential(kAk, kSk, std::nullopt)));
  EXPECT_TRUE(run(client->get_bucket_quota("i1#s1")));
  // The writing client got the keys too.
  EXPECT_TRUE(run(client->put_object_from_buffer("i1#s1", "k", std::nullopt, 0, {}, std::nullopt, std::nullopt)));
}

// The service's error answers keep their fields; transport and decoding failures become client
// errors with the SDK's display text.
TEST_F(JovFrame, FailuresAreConverted) {
  auto missing = run(client->get_object("i1#s1", "nope", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt));
  ASSERT_FALSE(missing);
  const auto* server = missing.error().server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 404);
  EXPECT_EQ(server->code, "NoSuchFile");
  EXPECT_EQ(server->message, "file not found: nope");
  EXPECT_FALSE(server->request_id.empty());
  EXPECT_EQ(server->header.at("x-jov-request-id"), server->request_id);

  ASSERT_TRUE(jov->put_file("i1", "s1", "f", "data"));
  struct Case {
    const char* name;
    emulator::FaultRule rule;
    std::function<std::optional<UniError>()> call;
    std::string expected;  // a client error's message prefix, or "<status> <code>"
  };
  const auto rename = [&] { auto r = run(client->rename_object("i1#s1", "f", "g", false, false)); return r ? std::nullopt : std::optional(r.error()); };
  const auto list = [&] { auto r = run(client->list_objects("i1#s1", "", 100, "/", "", "", false)); return r ? std::nullopt : std::optional(r.error()); };
  const auto del = [&] { auto r = run(client->delete_object("i1#s1", "f", std::nullopt, std::nullopt, false)); return r ? std::nullopt : std::optional(r.error()); };
  const Case cases[] = {
      {"5xx", {.operation = "RenameFile", .status = 503}, rename, "503 InjectedFault"},
      {"5xx on a bodiless delete", {.operation = "DeleteFile", .status = 500, .error_code = "Busy"}, del, "500 Busy"},
      {"error without a record", {.operation = "ListFiles", .status = 502, .body = "bad gateway"}, list, "502 UnknownError"},
      {"dropped connection", {.operation = "RenameFile", .drop_connection = true}, rename, "http error: "},
      {"truncated body", {.operation = "ListFiles", .truncate_body_at = 5}, list, "http error: "},
      {"empty success body", {.operation = "RenameFile", .status = 200, .body = ""}, rename,
       "invalid response: empty response body"},
      {"not JSON", {.operation = "ListFiles", .status = 200, .body = "<html>"}, list, "json error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jov->faults().add(c.rule);
    const auto error = c.call();
    ASSERT_TRUE(error);
    if (c.expected.front() >= '0' && c.expected.front() <= '9') {
      EXPECT_EQ(describe(*error), c.expected);
      EXPECT_FALSE(error->server()->request_id.empty());
    } else {
      ASSERT_TRUE(error->is_client()) << error->to_string();
      EXPECT_TRUE(error->message().starts_with(c.expected)) << error->message();
    }
  }
  EXPECT_EQ(data("f"), "data") << "no failed call changed the file";
}

// The calls of the connection test below, made one after another from a single task.
boost::asio::awaitable<bool> pooled_and_unpooled_calls(UniClient& c) {
  const std::array<std::string, 3> keys{"a", "b", "c"};
  const UniWriteOptions no_meta;
  for (const auto& key : keys) {
    UniChunks body = chunks_of({key});
    auto put = co_await c.put_object_from_buffer("i1#s1", key, std::move(body), -1, no_meta, std::nullopt, std::nullopt);
    if (!put) co_return false;
  }
  auto renamed = co_await c.rename_object("i1#s1", "a", "a2", false, false);
  if (!renamed) co_return false;
  auto copied = co_await c.copy_object("i1#s1", "c2", "i1#s1", "c", std::nullopt, std::nullopt, no_meta, std::nullopt,
                                       std::nullopt);
  if (!copied) co_return false;
  UniMetaParameters meta;
  meta.meta = {{"k", "v"}};
  auto changed = co_await c.set_object_meta("i1#s1", "c2", std::nullopt, meta);
  if (!changed) co_return false;
  auto deleted = co_await c.delete_object("i1#s1", "b", std::nullopt, std::nullopt, false);
  co_return deleted.has_value();
}

// Renames, copies, metadata changes and completions never ride a pooled connection, which the HTTP
// layer would resend them on after a close without answer; other calls keep using the pool.
TEST_F(JovFrame, CallsThatMustNotRepeatUseAConnectionOfTheirOwn) {
  // From one task: connections are pooled per runtime worker, and a task stays on its worker.
  ASSERT_TRUE(runtime.block_on(pooled_and_unpooled_calls(*client)).value_or(false));
  UniMetaParameters meta;
  meta.meta = {{"k", "v"}};
  std::set<std::string> earlier;
  for (const auto& r : sent()) {
    SCOPED_TRACE(r.operation);
    ASSERT_FALSE(r.peer.empty());
    const bool once = r.operation == "RenameFile" || r.operation == "CopyFile" || r.operation == "SetFileMeta";
    if (once) {
      EXPECT_FALSE(earlier.contains(r.peer)) << "sent on a pooled connection";
    }
    if (r.operation == "DeleteFile") {
      EXPECT_TRUE(earlier.contains(r.peer)) << "the pool is still used";
    }
    earlier.insert(r.peer);
  }

  // Answered by a closed connection: one attempt, an error, the file where it was.
  jov->faults().add({.operation = "RenameFile", .drop_connection = true});
  auto dropped = run(client->rename_object("i1#s1", "a2", "a3", false, false));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message().starts_with("http error: ")) << dropped.error().message();
  const auto requests = sent();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.operation == "RenameFile"; }), 1);
  EXPECT_EQ(data("a2"), "a");

  // Done, then the answer is lost: the call is not made a second time (which would fail on the
  // moved or changed file and report a done change as refused).
  auto up = run(client->create_multipart_upload("i1#s1", "mp", {}, std::nullopt));
  ASSERT_TRUE(up);
  auto part = run(client->upload_part_from_buffer("i1#s1", "mp", up->upload_id, 1, chunks_of({"p"}), 1, std::nullopt,
                                                  std::nullopt));
  ASSERT_TRUE(part);
  const auto failure = [](auto result) { return result ? std::nullopt : std::optional<UniError>(result.error()); };
  struct Lost {
    const char* operation;
    std::function<std::optional<UniError>()> call;
  };
  const Lost lost[] = {
      {"RenameFile", [&] { return failure(run(client->rename_object("i1#s1", "a2", "a3", false, true))); }},
      {"CopyFile", [&] { return failure(run(client->copy_object("i1#s2", "a3", "i1#s1", "a3", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt))); }},
      {"SetFileMeta", [&] { return failure(run(client->set_object_meta("i1#s1", "a3", std::nullopt, meta))); }},
      {"CompleteMultipartUpload",
       [&] { return failure(run(client->complete_multipart_upload("i1#s1", "mp", up->upload_id, {{1, part->etag}}, true, std::nullopt))); }},
  };
  for (const auto& l : lost) {
    SCOPED_TRACE(l.operation);
    sent();
    jov->faults().add({.operation = l.operation, .drop_after_run = true});
    const auto error = l.call();
    ASSERT_TRUE(error) << "the lost answer surfaces as an error";
    const auto attempts = sent();
    EXPECT_EQ(std::count_if(attempts.begin(), attempts.end(), [&](const auto& r) { return r.operation == l.operation; }), 1);
  }
  EXPECT_EQ(data("a3"), "a");
  EXPECT_EQ(data("a3", "s2"), "a");
  EXPECT_EQ(data("mp"), "p");

  // A refusal of the service, or a connection that never opened, changed nothing.
  auto refused = run(client->rename_object("i1#s1", "gone", "a4", false, false));
  ASSERT_FALSE(refused);
  jov.reset();  // nothing listens on the port any more
  auto unreachable = run(client->rename_object("i1#s1", "a3", "a4", false, false));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("http error: ")) << unreachable.error().message();
}

// A key's "#", "?", "%", blanks and non-ASCII letters travel percent-encoded, so every call acts on
// that file and never on the one the unencoded text would name.
TEST_F(JovFrame, EncodedPathsNameTheirOwnFile) {
  const std::string keys[] = {"dir/a#b.txt", "q?x=1&y", "100%25.txt", "100%.txt", "with space/and+plus",
                              "ünï/文件.bin", "colon:x", "semi;comma,eq="};
  ASSERT_TRUE(jov->put_file("i1", "s1", "dir/a", "decoy-hash"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "q", "decoy-query"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "100.txt", "decoy-percent"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "colon", "decoy-colon"));
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const std::string content = "content of " + key;
    ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", key, chunks_of({content}), -1, {}, std::nullopt,
                                                   std::nullopt)));
    EXPECT_EQ(data(key), content);
    auto got = run(client->get_object("i1#s1", key, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt));
    ASSERT_TRUE(got);
    EXPECT_EQ(read_body(*got->body), content);
    auto head = run(client->head_object("i1#s1", key, std::nullopt, std::nullopt));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->object.content_length, static_cast<std::int64_t>(content.size()));
    UniMetaParameters meta;
    meta.meta = {{"mode", "33188"}};
    ASSERT_TRUE(run(client->set_object_meta("i1#s1", key, std::nullopt, meta)));
    ASSERT_TRUE(run(client->copy_object("i1#s2", key, "i1#s1", key, std::nullopt, std::nullopt, {}, std::nullopt,
                                        std::nullopt)));
    EXPECT_EQ(data(key, "s2"), content);
    ASSERT_TRUE(run(client->rename_object("i1#s1", key, key + ".moved", false, false)));
    EXPECT_EQ(data(key + ".moved"), content);
    ASSERT_TRUE(run(client->delete_object("i1#s1", key + ".moved", std::nullopt, std::nullopt, false)));
    EXPECT_FALSE(jov->file_data("i1", "s1", key + ".moved"));
    for (const auto& r : sent()) EXPECT_NE(r.key.find(key), std::string::npos) << r.method << " " << r.target;
  }
  EXPECT_EQ(data("dir/a"), "decoy-hash");
  EXPECT_EQ(data("q"), "decoy-query");
  EXPECT_EQ(data("100.txt"), "decoy-percent");
  EXPECT_EQ(data("colon"), "decoy-colon");

  // The space id keeps a second "#", encoded: the request names the space "s#x", which is not there.
  auto quota = run(client->get_bucket_quota("i1#s#x"));
  ASSERT_FALSE(quota);
  EXPECT_EQ(describe(quota.error()), "404 NoSuchSpace");
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/instances/i1/spaces/s%23x");
}

// A key ending like an action ("x:copy") is a file of its own: its ":" goes as "%3A", while an
// action's ":" stands as it is, so storing or deleting it never runs the action on "x".
TEST_F(JovFrame, KeysThatEndLikeAnActionAreFiles) {
  struct Case {
    std::string key, decoy, target;
  };
  const Case cases[] = {
      {"x:copy", "x", "/v1/instances/i1/spaces/s1/files/x%3Acopy"},
      {"y:abortMultipart", "y", "/v1/instances/i1/spaces/s1/files/y%3AabortMultipart"},
      {"d/z:rename", "d/z", "/v1/instances/i1/spaces/s1/files/d/z%3Arename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(jov->put_file("i1", "s1", c.decoy, "decoy"));
    sent();
    ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", c.key, chunks_of({"own " + c.key}), -1, {}, std::nullopt,
                                                   std::nullopt)));
    auto got = run(client->get_object("i1#s1", c.key, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt));
    ASSERT_TRUE(got);
    EXPECT_EQ(read_body(*got->body), "own " + c.key);
    ASSERT_TRUE(run(client->delete_object("i1#s1", c.key, std::nullopt, std::nullopt, false)));
    EXPECT_FALSE(jov->file_data("i1", "s1", c.key));
    EXPECT_EQ(data(c.decoy), "decoy");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.target.substr(0, r.target.find('?')), c.target) << r.method;
      EXPECT_EQ(r.key, c.key) << r.method;
    }
  }
  // The action on the decoy itself still goes with its ":" as it stands.
  auto upload = run(client->create_multipart_upload("i1#s1", "y", {}, std::nullopt));
  ASSERT_TRUE(upload) << upload.error().to_string();
  ASSERT_TRUE(run(client->abort_multipart_upload("i1#s1", "y", upload->upload_id)));
  const auto aborted = sent();
  ASSERT_FALSE(aborted.empty());
  EXPECT_EQ(aborted.back().operation, "AbortMultipartUpload");
  EXPECT_TRUE(aborted.back().target.starts_with("/v1/instances/i1/spaces/s1/files/y:abortMultipart?"))
      << aborted.back().target;
  EXPECT_EQ(data("y"), "decoy");
}

}  // namespace
}  // namespace qoz::nc::jovtest
