#include "sdk/jov/request_records.hpp"

#include <gtest/gtest.h>

namespace qoz::jov {
namespace {

TEST(JovRequestBodies, KeysOrderAndOmission) {
  EXPECT_EQ(to_json(UploadPartCopyRequest{"/a", std::nullopt, std::nullopt, std::nullopt}), R"({"FromPath":"/a"})");
  EXPECT_EQ(to_json(UploadPartCopyRequest{"/a", 0, 1048575, std::nullopt}),
            R"({"FromPath":"/a","RangeStart":0,"RangeEnd":1048575})");
  EXPECT_EQ(to_json(UploadPartCopyRequest{"/a", std::nullopt, std::nullopt, "bytes=0-1"}),
            R"({"FromPath":"/a","Range":"bytes=0-1"})");
  EXPECT_EQ(to_json(CompleteMultipartUploadRequest{"u", {}}), R"({"UploadId":"u","Parts":[]})");
  EXPECT_EQ(to_json(CompleteMultipartUploadRequest{"u", {{-1, "e1"}, {2, "\"e2\""}}}),
            R"({"UploadId":"u","Parts":[{"PartNumber":-1,"ETag":"e1"},{"PartNumber":2,"ETag":"\"e2\""}]})");
  EXPECT_EQ(to_json(InitiateMultipartUploadRequest{}), "{}");
  EXPECT_EQ(to_json(InitiateMultipartUploadRequest{"text/plain", MetaMap{{"k", "v"}}}),
            R"({"ContentType":"text/plain","Meta":{"k":"v"}})");
  EXPECT_EQ(to_json(SetFileMetaRequest{}), "{}");
  EXPECT_EQ(to_json(SetFileMetaRequest{std::nullopt, std::nullopt, 42}), R"({"ModifyTime":42})");
  EXPECT_EQ(to_json(SetFileMetaRequest{std::nullopt, MetaMap{}, std::nullopt}), R"({"Meta":{}})");
  EXPECT_EQ(to_json(CopyFileRequest{"s2", "/x", false}), R"({"CopyToSpaceId":"s2","CopyToPath":"/x","AutoRename":false})");
  EXPECT_EQ(to_json(RenameFileRequest{"/n\xC3\xA9", true}), "{\"NewFilePath\":\"/n\xC3\xA9\",\"ForbidOverwrite\":true}");
  EXPECT_EQ(to_json(RenameFolderRequest{"d/", false}), R"({"NewFolderPath":"d/","ForbidOverwrite":false})");
}

TEST(JovQueries, PairsInOrderForPresentFieldsOnly) {
  EXPECT_EQ(list_files_query(ListFilesQuery{"", std::nullopt, std::nullopt, std::nullopt}),
            (QueryList{{"prefix", ""}}));
  EXPECT_EQ(list_files_query(ListFilesQuery{"p/", "/", 1000, "m"}),
            (QueryList{{"prefix", "p/"}, {"delimiter", "/"}, {"limit", "1000"}, {"marker", "m"}}));
  EXPECT_EQ(list_spaces_query(ListSpacesQuery{-5, "m", std::nullopt, "o"}),
            (QueryList{{"limit", "-5"}, {"marker", "m"}, {"ownerId", "o"}}));
  EXPECT_TRUE(list_spaces_query(ListSpacesQuery{}).empty());
}

}  // namespace
}  // namespace qoz::jov
