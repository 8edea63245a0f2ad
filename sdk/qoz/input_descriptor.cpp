#include "sdk/qoz/input_descriptor.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

namespace {

constexpr std::array<std::pair<std::string_view, InputShape>, 35> kShapes = {{
    {"DeleteObject", InputShape::keyed},          {"PutSymlink", InputShape::keyed},
    {"CopyObject", InputShape::keyed},            {"UploadPartCopy", InputShape::keyed},
    {"PutObjectFromFile", InputShape::keyed},     {"ListObjectsType2", InputShape::bucket_only},
    {"HeadObject", InputShape::keyed},            {"PutObjectFromBuffer", InputShape::keyed},
    {"GetObject", InputShape::keyed},             {"DeleteObjectTagging", InputShape::keyed},
    {"AbortMultipartUpload", InputShape::keyed},  {"DeleteBucket", InputShape::bucket_only},
    {"UploadPartFromFile", InputShape::keyed},    {"GetFileStatus", InputShape::keyed},
    {"GetObjectTagging", InputShape::keyed},      {"UploadPartFromBuffer", InputShape::keyed},
    {"UploadPart", InputShape::keyed},            {"ListMultipartUploads", InputShape::bucket_only},
    {"GetSymlink", InputShape::keyed},            {"ListBuckets", InputShape::no_bucket},
    {"ModifyObjectFromFile", InputShape::keyed},  {"PutObject", InputShape::keyed},
    {"PutObjectTagging", InputShape::keyed},      {"AppendObjectFromBuffer", InputShape::keyed},
    {"RenameObject", InputShape::keyed},          {"SetObjectMeta", InputShape::keyed},
    {"ModifyObjectFromBuffer", InputShape::keyed}, {"DeleteMultiObjects", InputShape::bucket_only},
    {"HeadBucket", InputShape::bucket_only},      {"AppendObjectFromFile", InputShape::keyed},
    {"CreateBucket", InputShape::bucket_only},    {"ListObjectVersions", InputShape::bucket_only},
    {"CompleteMultipartUpload", InputShape::keyed}, {"MockAsyncInputTranslator", InputShape::no_bucket},
    {"CreateMultipartUpload", InputShape::keyed},
}};

}  // namespace

std::optional<InputShape> input_shape_of(std::string_view operation) noexcept {
  for (const auto& [name, shape] : kShapes) {
    if (name == operation) return shape;
  }
  return std::nullopt;
}

std::string InputDescription::call_name() const {
  if (bucket.empty()) return std::string(operation);
  if (key.empty()) return fmt::format("{} for bucket {}", operation, bucket);
  return fmt::format("{} for bucket {} and key {}", operation, bucket, key);
}

QozResult<InputDescription> describe_input(std::string_view operation, InputShape shape,
                                           std::string_view bucket, std::string_view key,
                                           bool skip_bucket_check) {
  if (shape == InputShape::no_bucket) return InputDescription{operation, {}, {}};
  if (shape == InputShape::keyed && key.empty()) {
    return std::unexpected(client_error("invalid object name"));
  }
  if (!skip_bucket_check) {
    if (auto r = check_bucket_name(base::trim_unicode_space(bucket)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return InputDescription{operation, bucket, shape == InputShape::keyed ? key : std::string_view()};
}

}  // namespace qoz::sdk
