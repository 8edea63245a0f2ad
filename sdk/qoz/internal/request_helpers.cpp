#include "sdk/qoz/internal/request_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/unique_fd.hpp"
#include "sdk/qoz/constant.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace {

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

QozResult<std::string> read_pem_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Fails with `error_message` when `pem` holds no certificate.
QozResult<void> require_certificate(const std::string& pem, std::string_view error_message) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) {
    return std::unexpected(client_error_with_cause(std::string(error_message),
                                                   QozErrorCause::io(openssl_error_text("no certificate found"))));
  }
  X509_free(cert);
  return {};
}

}  // namespace

void insert_if_not_empty(ParamMap& map, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  map.insert_or_assign(std::string(name), std::string(value));
}

void insert_owned_if_not_empty(ParamMap& map, std::string_view name, std::string value) {
  if (value.empty()) return;
  map.insert_or_assign(std::string(name), std::move(value));
}

QozResult<void> set_upload_id(ParamMap& query, std::string_view upload_id) {
  if (upload_id.empty()) return std::unexpected(client_error("empty upload id"));
  query.insert_or_assign("uploadId", std::string(upload_id));
  return {};
}

std::optional<ParamMap> user_meta_to_headers(const std::map<std::string, std::string, std::less<>>& meta,
                                             bool raw_keys) {
  if (meta.empty()) return std::nullopt;
  ParamMap headers;
  for (const auto& [key, value] : meta) {
    if (key.empty()) continue;
    std::string_view rest = key;
    if (rest.starts_with(kMetaPrefix)) rest.remove_prefix(kMetaPrefix.size());
    std::string name(kMetaPrefix);
    name += raw_keys ? std::string(rest) : uri_encode(rest);
    headers.insert_or_assign(std::move(name), uri_encode(value));
  }
  return headers;
}

QozResult<void> check_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) {
    return std::unexpected(client_error("invalid bucket name, the length must be [3, 63]"));
  }
  if (name.front() == '-' || name.back() == '-') {
    return std::unexpected(client_error(
        "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'"));
  }
  if (!matches_bucket_name_pattern(name)) {
    return std::unexpected(client_error("invalid bucket name, the character set is illegal"));
  }
  return {};
}

QozResult<std::vector<std::byte>> read_file_bytes(const std::string& path) {
  auto failure = [&](std::string_view what, int error) {
    return std::unexpected(client_error_with_cause(fmt::format("{} file {} error", what, path),
                                                   QozErrorCause::io(std::strerror(error))));
  };
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure("open", errno);
  // A folder opens but does not read (EISDIR); the read's own error is the answer.
  std::vector<std::byte> bytes;
  std::byte buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", errno);
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

QozResult<std::string> load_client_identity(const std::string& path, std::string_view /*key_path*/) {
  auto pem = read_pem_file(path);
  if (!pem) return pem;
  if (auto s = require_certificate(*pem, "build identity error"); !s) return std::unexpected(std::move(s.error()));
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (!key) {
    return std::unexpected(client_error_with_cause(
        "build identity error", QozErrorCause::io(openssl_error_text("no private key found"))));
  }
  EVP_PKEY_free(key);
  return pem;
}

QozResult<std::string> load_ca_certificate(const std::string& path) {
  auto pem = read_pem_file(path);
  if (!pem) return pem;
  if (auto s = require_certificate(*pem, "build certificate error"); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return pem;
}

}  // namespace qoz::sdk
