// The conversions every operation of QozUniClient shares: SDK errors and response facts into the
// interface's values, the argument records into SDK input fields, and the two body adapters.
// Included by the adapter's operation files only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/uni_client.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"
#include "sdk/qoz/error.hpp"

namespace qoz::nc::qoz_frame {

// The response header that carries a body's CRC-32C.
inline constexpr std::string_view kCrc32cHeader = "x-qoz-hash-crc32c";

// The SDK's error with every field carried over.
UniError to_uni_error(sdk::QozError error);

template <class T>
UniResult<T> fail(sdk::QozError error) {
  return std::unexpected(to_uni_error(std::move(error)));
}

// The common response fields from the SDK answer's request facts; id2 is dropped.
void fill_info(UniResponseInfo& out, sdk::RequestInfo& info);
template <class Out>
Out info_only(sdk::RequestInfo& info) {
  Out out;
  fill_info(out, info);
  return out;
}

// The object SDK's limiter of a `Qoz` limiter; the directory kind is dropped.
std::shared_ptr<sdk::QozRateLimiter> qoz_limiter(std::optional<UniRateLimiter> limiter);

// Customer-key encryption only (reads, part uploads, copy sources); other kinds are ignored.
void apply_customer_key(sdk::SsecFields& out, const std::optional<UniSse>& sse);
// Every kind (whole-object writes and multipart initiation).
void apply_write_sse(sdk::SseFields& sse_out, sdk::SsecFields& ssec_out, const std::optional<UniSse>& sse);

std::optional<sdk::StorageClass> storage_class_of(const std::optional<std::string>& name);
std::optional<sdk::CannedAcl> canned_acl_of(const std::optional<std::string>& name);
std::optional<sdk::MetadataDirective> directive_of(UniMetadataDirective d);

// The write options the puts, the appends, the copies and the multipart initiation share.
template <class Input>
void apply_common_write_options(Input& in, const UniWriteOptions& o) {
  if (o.content_type) in.http.content_type = *o.content_type;
  in.storage.storage_class = storage_class_of(o.storage_class);
  if (o.if_match) in.if_match = *o.if_match;
  if (o.website_redirect_location) in.storage.website_redirect_location = *o.website_redirect_location;
  in.acl.acl = canned_acl_of(o.canned_acl);
}

// Cache-Control, Content-Disposition, -Encoding and -Language replace the input's; Content-Type
// only when the input has none yet; user metadata replaces the input's; Expires when given.
void apply_meta_parameters(sdk::HttpMetaFields& http, sdk::UserMeta& meta, UniMetaParameters params);

// The chunks as the SDK's buffer content: shared, not copied; the total summed on the way.
sdk::ContentBuffer collect_body_chunks(UniChunks chunks);
// A caller's stream as the SDK's one-shot body cell.
std::shared_ptr<sdk::StreamCell> stream_cell(UniBody body);
// The body of a GetObject answer as the interface's stream (it owns the open response).
UniBody object_body(sdk::GetObjectBody body);

// UtcTime and UniTime are the same instant type; kept explicit for readers.
inline std::optional<UniTime> time_of(const std::optional<sdk::UtcTime>& t) { return t; }
inline UniStorageClass storage_code(const std::optional<sdk::StorageClass>& s) {
  return s ? static_cast<UniStorageClass>(*s) : UniStorageClass::unset;
}

}  // namespace qoz::nc::qoz_frame
