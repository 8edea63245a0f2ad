#include "base/digest.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qoz::base {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Digest, Sha256Vectors) {
  EXPECT_EQ(hex_lower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, Md5Vectors) {
  EXPECT_EQ(hex_lower(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex_lower(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_lower(md5("The quick brown fox jumps over the lazy dog")),
            "9e107d9d372bb6826bd81d3542a419d6");
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated output).
TEST(Digest, HmacSha256Rfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac);
  EXPECT_EQ(hex_lower(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The published SipHash-1-3 vectors: key 00..0f, message 00..(n-1), output bytes read little-endian.
TEST(Digest, Siphash13Vectors) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {15, 0xd320d86d2a519956ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> message(c.length);
    for (std::size_t i = 0; i < c.length; ++i) message[i] = static_cast<std::byte>(i);
    EXPECT_EQ(siphash13(key, message), c.hash) << c.length;
  }
}

TEST(Digest, IncrementalMatchesOneShotAndRestarts) {
  const std::string data(10'000, 'x');
  Sha256 sha;
  Md5 md;
  for (std::size_t pos = 0; pos < data.size(); pos += 333) {
    sha.update(std::string_view(data).substr(pos, 333));
    md.update(std::string_view(data).substr(pos, 333));
  }
  EXPECT_EQ(sha.finish(), sha256(data));
  EXPECT_EQ(md.finish(), md5(data));
  // After finish the objects start over.
  sha.update("abc");
  md.update("abc");
  EXPECT_EQ(sha.finish(), sha256("abc"));
  EXPECT_EQ(md.finish(), md5("abc"));
  // A moved-to object continues the stream; a moved-from one is usable again.
  Sha256 first;
  first.update("ab");
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish(), sha256("abc"));
  first.update("abc");
  EXPECT_EQ(first.finish(), sha256("abc"));
}

TEST(Digest, HexAndBase64) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_lower(""), "");
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
  const std::string binary("\xff\xfe\x00\x3e\x3f", 5);
  EXPECT_EQ(base64_encode(binary), "//4APj8=");
  EXPECT_EQ(base64_decode("//4APj8="), binary);
  const auto md5_header = md5("hello");
  EXPECT_EQ(base64_encode(md5_header), "XUFAKrxLKna5cZ2REBfFkg==");
}

TEST(Digest, Base64RejectsMalformedText) {
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm9v YmFy", "Zm-v",
                               "Zm_v", "Zh==", "Zm9=", "=Zm9", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qoz::base
