// Routing: which operation and target a request path and method name.
#include "emulator/jov/jov_service.hpp"

#include "emulator/jov/jov_signature.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

namespace {

constexpr std::string_view kTokenPath = "/v2/oauth/token";

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The action suffix of "files/{path}:{action}" and the methods it answers.
struct ActionInfo {
  std::string_view name;
  std::string_view method;
  std::string_view operation;
};
constexpr ActionInfo kActions[] = {
    {"copy", "POST", "CopyFile"},
    {"rename", "POST", "RenameFile"},
    {"meta", "PUT", "SetFileMeta"},
    {"initiateMultipart", "POST", "InitiateMultipartUpload"},
    {"uploadPart", "PUT", "UploadPart"},
    {"uploadPartCopy", "PUT", "UploadPartCopy"},
    {"completeMultipart", "POST", "CompleteMultipartUpload"},
    {"abortMultipart", "DELETE", "AbortMultipartUpload"},
};

const ActionInfo* find_action(std::string_view name) {
  for (const auto& a : kActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::expected<Target, JovError> JovService::route(Request& req) const {
  const auto& m = req.method;
  if (req.path == kTokenPath) {
    if (m != "POST") return std::unexpected(err::method_not_allowed("the token endpoint takes POST"));
    req.operation = "OAuthToken";
    return Target{};
  }
  // "", "v1", "instances", I, "spaces"[, S[, "files"|"folders"[, path…]]]
  const auto parts = split_path(req.path);
  if (parts.size() < 5 || !parts[0].empty() || parts[1] != "v1" || parts[2] != "instances" || parts[4] != "spaces") {
    return std::unexpected(JovError{404, "NoSuchResource", "no resource at " + req.path});
  }
  Target t;
  t.instance = percent_decode(parts[3]);
  if (parts.size() == 5) {
    if (m != "GET") return std::unexpected(err::method_not_allowed(m + " on the space list"));
    req.operation = "ListSpaces";
    req.bucket = t.instance;
    return t;
  }
  t.space = percent_decode(parts[5]);
  req.bucket = t.instance + "#" + t.space;
  if (parts.size() == 6) {
    if (m != "GET") return std::unexpected(err::method_not_allowed(m + " on a space"));
    req.operation = "GetSpace";
    return t;
  }
  const auto kind = parts[6];
  // Everything after "files/" or "folders/" is the path, slashes included; it is decoded once, after
  // a file action's suffix is taken off.
  const auto prefix_len = static_cast<std::size_t>(kind.data() - req.path.data()) + kind.size();
  std::string_view raw_rest = std::string_view(req.path).substr(prefix_len);
  const bool has_rest = raw_rest.starts_with('/');
  if (has_rest) raw_rest.remove_prefix(1);
  if (kind == "files" && !has_rest) {
    if (m != "GET") return std::unexpected(err::method_not_allowed(m + " on the file list"));
    req.operation = "ListFiles";
    return t;
  }
  if (!has_rest || (kind != "files" && kind != "folders")) {
    return std::unexpected(JovError{404, "NoSuchResource", "no resource at " + req.path});
  }
  // A ":action" suffix of the last segment, when the method fits it; otherwise it is part of the name.
  // Only a ":" as it stands on the wire starts an action: a key's own ":" arrives as "%3A".
  const auto colon = raw_rest.rfind(':');
  const auto slash = raw_rest.rfind('/');
  if (kind == "files" && colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    if (const auto* a = find_action(raw_rest.substr(colon + 1)); a && a->method == m) {
      t.action = std::string(a->name);
      raw_rest = raw_rest.substr(0, colon);
      req.operation = std::string(a->operation);
    }
  }
  t.path = percent_decode(raw_rest);
  if (!base::is_valid_utf8(t.path)) return std::unexpected(err::invalid_argument("the path is not UTF-8"));
  if (kind == "folders") {
    if (m == "DELETE") req.operation = "DeleteFolder";
    else if (m == "POST") req.operation = "RenameFolder";  // or CreateFolder, decided by the body
    else return std::unexpected(err::method_not_allowed(m + " on a folder"));
    req.key = t.path;
    return t;
  }
  if (req.operation.empty()) {
    if (m == "GET") req.operation = "GetFile";
    else if (m == "HEAD") req.operation = "HeadFile";
    else if (m == "POST" || m == "PUT") req.operation = "PutFile";
    else if (m == "DELETE") req.operation = "DeleteFile";
    else return std::unexpected(err::method_not_allowed(m + " on a file"));
  }
  if (t.path.empty()) return std::unexpected(err::invalid_argument("empty file path"));
  req.key = t.path;
  return t;
}

}  // namespace qoz::emulator::jov
