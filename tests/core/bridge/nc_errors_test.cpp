// Native-client errors as error numbers, and the file-or-directory decision, as tables.
#include <gtest/gtest.h>

#include "core/bridge/nc_errors.hpp"
#include "nativeclient/qoz_client.hpp"

namespace qoz::fs::bridge {
namespace {

nc::UniError server(std::int64_t status, std::string ec = "") {
  nc::UniServerError e;
  e.status_code = status;
  e.ec = std::move(ec);
  e.code = "C";
  e.request_id = "r1";
  e.message = "m";
  return e;
}

TEST(NcErrorsTest, ErrorMappingTable) {
  struct Case {
    const char* name;
    nc::UniError error;
    FsError want;
  };
  const auto no = [](std::int32_t n) { return FsError::errno_value(n); };
  const Case cases[] = {
      {"client not supported", nc::client_error_from_str("rename_folder not supported for qoz client"), no(err::enosys)},
      {"client unimplemented", nc::client_error_from_str("unimplemented call"), no(err::enosys)},
      {"client other", nc::client_error_from_str("boom"), FsError::internal("NC client error: boom")},
      // The core refuses a folder moved below itself before it asks the client.
      {"move into own subtree", nc::client_error_from_str(nc::kRenameIntoOwnSubtree),
       FsError::internal("NC client error: dst_folder is inside src_folder")},
      {"ec name too long wins over 404", server(404, "0017-00000002"), no(err::enametoolong)},
      {"ec too big", server(400, "0005-00000013"), no(err::e2big)},
      {"400", server(400), no(err::einval)},
      {"403", server(403), no(err::eacces)},
      {"404", server(404), no(err::enoent)},
      {"404 missing bucket", server(404, "0006-00000001"), no(err::enoent)},
      {"409", server(409), no(err::eexist)},
      {"412", server(412), no(err::estale)},
      {"416", server(416), no(err::erange)},
      {"429", server(429), no(err::eagain)},
      {"431", server(431), no(err::e2big)},
      {"408", server(408), no(err::eio)},
      {"500", server(500), no(err::eio)},
      {"503", server(503), no(err::eio)},
  };
  for (const auto& c : cases) EXPECT_EQ(nc_error_to_errno(c.error), c.want) << c.name;

  EXPECT_TRUE(is_backend_not_found(server(404, "0026-00000001")));
  EXPECT_FALSE(is_backend_not_found(server(404, "0006-00000001")));
  EXPECT_FALSE(is_backend_not_found(nc::client_error_from_str("404")));
  EXPECT_EQ(nc_error_summary(server(503, "e1")), "variant=server status_code=503 code=C request_id=r1 ec=e1 message=m");
  EXPECT_EQ(nc_error_summary(nc::client_error_from_str("x")), "variant=client message=x");
}

TEST(NcErrorsTest, QuotaReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"dispatch failed: timed out", "timeout"}, {"deadline exceeded", "timeout"},
      {"invalid quota response", "invalid_response"}, {"quota query error: x", "nc_error"},
      {"dispatch failed", "dispatch_failed"}, {"other", "unknown"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(quota_error_reason(text), want) << text;
}

TEST(NcErrorsTest, ObjectKindDecision) {
  struct Case {
    const char* name;
    std::string key;
    MetaMap meta;
    std::string content_type;
    ObjectKind want;
  };
  const Case cases[] = {
      {"marker false beats trailing slash", "d/", {{"x-qoz-directory", "false"}}, "", ObjectKind::file},
      {"marker TRUE", "d", {{"x-qoz-directory", "TRUE"}}, "", ObjectKind::directory},
      {"other value lets the jov marker decide", "d", {{"x-qoz-directory", "yes"}, {"x-jov-is-folder", "true"}}, "",
       ObjectKind::directory},
      {"trailing slash", "d/", {}, "", ObjectKind::directory},
      {"nothing known", "f", {}, "", ObjectKind::undecided},
      {"blank content type", "f", {}, "   ", ObjectKind::undecided},
      {"directory content type", "f", {}, " Application/X-Directory ; charset=x", ObjectKind::directory},
      {"unix directory type", "f", {}, "httpd/unix-directory", ObjectKind::directory},
      {"other media type", "f", {}, "text/plain", ObjectKind::file},
      {"directory mode beats content type", "f", {{"mode", "040755"}}, "text/plain", ObjectKind::directory},
      {"file mode beats content type", "f", {{"mode", "0100644"}}, "application/x-directory", ObjectKind::file},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_object_kind(c.key, is_directory_marker(c.meta), c.meta, c.content_type), c.want) << c.name;
  }
  const MetaMap headers{{"x-qoz-meta-mode", "0644"}, {"x-jov-meta-uid", "7"}, {"x-qoz-meta", "x"},
                        {"content-type", "text/plain"}};
  EXPECT_EQ(build_file_status(headers), (MetaMap{{"mode", "0644"}, {"uid", "7"}}));
  // A header that is the bare prefix: a file status keeps it under an empty name, a lookup does not.
  MetaMap bare = headers;
  bare.emplace("x-qoz-meta-", "v");
  EXPECT_EQ(build_file_status(bare), (MetaMap{{"", "v"}, {"mode", "0644"}, {"uid", "7"}}));
  EXPECT_EQ(user_meta_from_headers(bare), (MetaMap{{"mode", "0644"}, {"uid", "7"}}));
}

TEST(BridgeTaskError, DebugText) {
  EXPECT_EQ(BridgeTaskError::dropped().debug(), "TaskDropped");
  const FsError error = FsError::errno_value(err::estale);
  EXPECT_EQ(BridgeTaskError::backend(error).debug(), "Backend(" + error.debug() + ")");
}

}  // namespace
}  // namespace qoz::fs::bridge
