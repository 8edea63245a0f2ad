// Keeping secrets out of logs. Key ids may appear only masked; secret values (secret keys,
// security tokens, passwords, signatures, authorization headers) never appear at all.
//
//   QLOG(info, "qoz_sdk::credential", "credentials loaded",
//        qoz::base::log::masked_kv("access_key_id", key_id),
//        qoz::base::log::redacted_kv("secret_access_key"));
//
// As a safety net, the log writer also replaces the value of any field whose name marks it as a
// secret (is_secret_field_name) with "<redacted>".
#pragma once

#include <string>
#include <string_view>

#include "base/log.hpp"

namespace qoz::base::log {

inline constexpr std::string_view kRedacted = "<redacted>";

// "AKIDEXAMPLE1234567" -> "AKID****4567": four leading and four trailing characters of ids of 12
// characters or more, two and two from 8 to 11 characters, nothing of shorter ones ("****").
// An empty id stays empty.
std::string mask_key_id(std::string_view key_id);

// A field that shows a key id masked.
Field masked_kv(std::string_view name, std::string_view key_id);
// A field that records that a secret exists without taking its value.
inline Field redacted_kv(std::string_view name) { return Field{name, std::string(kRedacted)}; }

// An Authorization header value fit for a log: the scheme stays; of a signing parameter list only
// "Credential" (key id masked, scope kept) and "SignedHeaders" keep their values, every other
// parameter keeps just its name; a bare token ("Bearer <token>") is dropped entirely:
//   "QOZ4-HMAC-SHA256 Credential=AKIDEXAMPLE1234567/20240102/cn/qoz/request,
//    SignedHeaders=host, Signature=5d6f…" -> "QOZ4-HMAC-SHA256
//    Credential=AKID****4567/20240102/cn/qoz/request, SignedHeaders=host, Signature=<redacted>"
std::string redact_authorization(std::string_view header_value);

// Field names that always hold secrets: anything containing "secret", "password" or "passwd",
// and the names authorization, signature, credential(s), security_token, session_token,
// access_token, refresh_token, id_token, token, private_key (case-insensitive, '-' as '_').
bool is_secret_field_name(std::string_view name) noexcept;

}  // namespace qoz::base::log
