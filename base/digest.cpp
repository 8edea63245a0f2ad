#include "base/digest.hpp"

#include <cstring>
#include <new>

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

namespace qoz::base {
namespace {

const void* ptr_of(std::span<const std::byte> data) noexcept { return data.data(); }

std::span<const std::byte> as_bytes(std::string_view text) noexcept {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The digests, looked up once for the process: handing EVP_sha256() or EVP_md5() to a digest call
// makes the library look the algorithm up again on every call, under its global locks.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;  // kept for the life of the process
}
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = fetched("SHA256");
  return md;
}
const EVP_MD* md5_md() {
  static const EVP_MD* const md = fetched("MD5");
  return md;
}

MdCtxPtr new_digest_ctx(const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::byte> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr_of(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    throw std::bad_alloc();  // only allocation failures make a built-in digest fail
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> finish_and_restart(EVP_MD_CTX* ctx, const EVP_MD* md) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N ||
      EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Sha256Digest sha256(std::span<const std::byte> data) { return one_shot<32>(sha256_md(), data); }
Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Md5Digest md5(std::span<const std::byte> data) { return one_shot<16>(md5_md(), data); }
Md5Digest md5(std::string_view data) { return md5(as_bytes(data)); }

namespace {

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// This thread's HMAC-SHA256 context with its digest set and no key: the one-shot HMAC() looks the
// algorithm and the digest up again on every call, under the library's global locks. It is never
// keyed itself; each call keys a copy of it and frees that copy, so no key (a signing key among
// them) stays in memory after the call that used it.
const EVP_MAC_CTX* thread_hmac_sha256() {
  thread_local const MacCtxPtr ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    MacCtxPtr made(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
    return made;
  }();
  return ctx.get();
}

}  // namespace

Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> data) {
  Sha256Digest out{};
  const EVP_MAC_CTX* unkeyed = thread_hmac_sha256();
  const MacCtxPtr ctx(unkeyed != nullptr ? EVP_MAC_CTX_dup(unkeyed) : nullptr);
  // An empty key must still be a key: init with a null key would take the context's previous one.
  static constexpr unsigned char kEmpty[1] = {0};
  const auto* key_ptr = key.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key_ptr, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::bad_alloc();  // only allocation failures make a built-in MAC fail
  }
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::byte> data) {
  // Built per call: the hash is taken rarely, and a shared context would need a lock.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);  // kept for the process
  MacCtxPtr ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 8> out{};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::bad_alloc();  // only allocation failures make a built-in MAC fail
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < out.size(); ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

struct Sha256::State {
  MdCtxPtr ctx = new_digest_ctx(sha256_md());
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  if (!state_) state_ = std::make_unique<State>();
  if (!data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}
void Sha256::update(std::string_view data) { update(as_bytes(data)); }
Sha256Digest Sha256::finish() {
  if (!state_) state_ = std::make_unique<State>();
  return finish_and_restart<32>(state_->ctx.get(), sha256_md());
}

struct Md5::State {
  MdCtxPtr ctx = new_digest_ctx(md5_md());
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::span<const std::byte> data) {
  if (!state_) state_ = std::make_unique<State>();
  if (!data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}
void Md5::update(std::string_view data) { update(as_bytes(data)); }
Md5Digest Md5::finish() {
  if (!state_) state_ = std::make_unique<State>();
  return finish_and_restart<16>(state_->ctx.get(), md5_md());
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Canonical form only: the bits under the padding must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace qoz::base
