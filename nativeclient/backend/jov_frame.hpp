// What every operation of the directory adapter shares: refusals, the conversion of SDK errors and
// answers into the interface's values, the two ways an inlined request is read, the body bridges
// between the interface's byte streams and the SDK's, and the request paths.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/uni_client.hpp"
#include "sdk/jov/client.hpp"
#include "sdk/jov/file.hpp"

namespace qoz::nc::jov_frame {

// The adapter's module name in its log records, which it writes under the native client's common
// target.
inline constexpr std::string_view kModule = "qoznativeclient_core::uni_client_jov";

// Passed as `fresh_connection` by the calls that must not take effect twice (renames, copies,
// metadata changes, completions): they never go out on a pooled connection, which the HTTP layer
// would silently resend on after a close without answer.
inline constexpr bool kOnce = true;

// A refusal: client error with the text, no cause, empty request URL; nothing was sent.
UniError refusal(std::string_view text);
// "<operation>::<args> is not supported for jov client".
UniError unsupported_args(std::string_view operation, std::string_view args);
// "<operation> not supported for jov client".
UniError unsupported_operation(std::string_view operation);

// The service's error answer keeps code, message, request id, status and headers; every other
// SDK failure becomes a client error carrying its display text.
UniError from_sdk(const jov::JovSdkError& error);

void fill(UniResponseInfo& out, const jov::JovResponseInfo& info);

// Milliseconds since 1970 as a UTC instant; absent when the instant cannot be represented.
std::optional<UniTime> time_from_millis(std::int64_t millis);

// The directory service's limiter, when the caller gave that kind.
std::shared_ptr<jov::JovRateLimiter> jov_limiter(const std::optional<UniRateLimiter>& limiter);
// A count or part number as the service's signed 32-bit field; values beyond it are held at its
// bounds rather than wrapped.
std::int32_t clamp_i32(std::int64_t value);
// A given length (0 or more) or none.
std::optional<std::uint64_t> given_length(std::int64_t content_length);

// Upload bodies: the caller's chunks in order (an empty buffer when absent), a stream passed
// through (read once, never replayed), a local file read by the SDK.
jov::JovRequestBody chunks_body(std::optional<UniChunks> chunks);
jov::JovRequestBody stream_body(UniBody stream);

// The body of a download as the interface's stream; read errors (the CRC-64 check at the end
// included) arrive as items.
UniBody download_stream(jov::GetFileOutput output);

// A condition value that can travel in a header: tab, 0x20 to 0x7E, 0x80 to 0xFF.
bool header_value_ok(std::string_view value);

// "/v1/instances/{i}/spaces", "/v1/instances/{i}/spaces/{s}", "/v1/instances/{i}/spaces/{s}/folders/{path}"
// and "/v1/instances/{i}/spaces/{s}/files/{key}{suffix}": instance, space, path and key are written as
// path pieces (percent-encoded, "/" kept), the action suffix (":copy", ":rename", …) as it stands, so
// the ":" of a key ("%3A") never reads as an action. The SDK sends and signs the path unchanged.
std::string spaces_path(std::string_view instance);
std::string space_path(std::string_view instance, std::string_view space);
std::string folder_path(std::string_view instance, std::string_view space, std::string_view path);
std::string file_path(std::string_view instance, std::string_view space, std::string_view key,
                      std::string_view suffix = {});

// The answer of a request whose success carries no body that matters: 400 and above are read and
// decoded as the service's error; a success body is not read.
boost::asio::awaitable<std::expected<jov::JovResponseInfo, jov::JovSdkError>> request_no_content(
    const jov::JovClient& client, jov::JovRequest request);

// The CRC-32C header of an answer: malformed or conflicting values fail the call with the reader's
// error (a write's answer included: the caller sees a failed write).
UniResult<std::optional<std::uint32_t>> answer_crc32c(const jov::JovResponseInfo& info);

}  // namespace qoz::nc::jov_frame
