// Small helpers shared by the request translators and the output readers: inserts that skip empty
// values, the upload id, user-metadata headers, the bucket-name check, file and TLS loading.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/qoz/error.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

inline constexpr std::string_view kMetaPrefix = "x-qoz-meta-";

// A non-empty value replaces the entry; an empty one changes nothing.
void insert_if_not_empty(ParamMap& map, std::string_view name, std::string_view value);
void insert_owned_if_not_empty(ParamMap& map, std::string_view name, std::string value);
// "empty upload id" before touching the map; otherwise "uploadId" = id.
QozResult<void> set_upload_id(ParamMap& query, std::string_view upload_id);
// Absent for empty metadata; names "x-qoz-meta-" + key (key URI-encoded unless raw_keys), values
// URI-encoded.
std::optional<ParamMap> user_meta_to_headers(const std::map<std::string, std::string, std::less<>>& meta,
                                             bool raw_keys);
QozResult<void> check_bucket_name(std::string_view name);

QozResult<std::vector<std::byte>> read_file_bytes(const std::string& path);
// PEM text holding the client's certificate and private key.
QozResult<std::string> load_client_identity(const std::string& path, std::string_view key_path);
// PEM text of an extra trusted root certificate.
QozResult<std::string> load_ca_certificate(const std::string& path);

}  // namespace qoz::sdk
