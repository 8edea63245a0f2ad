#include "core/config/premount.hpp"

#include <gtest/gtest.h>

#include "core/config/fuse_config_file.hpp"

namespace {

using namespace qoz::fs;
using premount::Action;
using premount::PremountConfigError;

const std::string kId128 = std::string(60, 'a') + std::string(20, 'Z') + std::string(20, '9') +
                           "-.:_" + std::string(24, 'b');

TEST(PremountId, AcceptsOnlyTheIdentifierForm) {
  ASSERT_EQ(kId128.size(), 128u);
  EXPECT_TRUE(premount::parse_premount_id(kId128));
  EXPECT_TRUE(premount::parse_premount_id("v"));
  for (std::string bad : {std::string(), kId128 + "a", std::string("a b"), std::string("a/b"),
                          std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(premount::parse_premount_id(bad).error(), premount::PremountValueError::invalid_id)
        << bad;
  }
}

std::expected<premount::Config, ConfigReadError> read(std::string_view text) {
  auto file = parse_fuse_config_file(text);
  if (!file) return std::unexpected(file.error());
  EXPECT_TRUE(file->premount) << text;
  return *file->premount;
}

TEST(PremountRecord, ReadsTheTableForms) {
  for (std::string_view text : {
           "[premount]\nprotocol_version = \"1\"\nvolume_id = \"vol-1\"\nconfig_revision = 3\n"
           "action = \"wait\"\n",
           "premount = { action = \"wait\", config_revision = 3, volume_id = \"vol-1\", "
           "protocol_version = \"1\" }\n",
           "premount.protocol_version = \"1\"\npremount.volume_id = \"vol-1\"\n"
           "premount.config_revision = 3\npremount.action = { wait = {} }\n",
       }) {
    auto record = read(text);
    ASSERT_TRUE(record) << text << record.error().message;
    EXPECT_EQ(record->protocol_version, "1");
    EXPECT_EQ(record->volume_id.str(), "vol-1");
    EXPECT_EQ(record->config_revision, 3u);
    EXPECT_EQ(record->action, Action::wait);
    EXPECT_FALSE(record->request_id || record->bucket || record->prefix ||
                 record->credential_revision);
  }
}

TEST(PremountRecord, ReadsTheArrayForm) {
  auto four = read("premount = [\"1\", \"vol\", 7, \"wait\"]\n");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->config_revision, 7u);
  EXPECT_FALSE(four->bucket);

  auto nine = read(
      "premount = [\"1\", \"vol\", 7, \"switchqozbackend\", \"req\", \"bkt\", \"\", \"cred\", "
      "\"ignored\"]\n");
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(nine->action, Action::switchqozbackend);
  EXPECT_EQ(nine->bucket, "bkt");
  EXPECT_EQ(nine->prefix, "");
  EXPECT_EQ(nine->credential_revision->str(), "cred");
}

struct Refused {
  std::string text;
  std::uint32_t line;
  std::string message;  // part of the reader's message
};

TEST(PremountRecord, ReadingErrorsAndTheirLines) {
  const std::string head = "[premount]\nprotocol_version = \"1\"\n";
  const std::string tail = "config_revision = 1\naction = \"wait\"\n";
  const Refused cases[] = {
      {"x = 1\n[premount]\n", 2, "missing field `protocol_version`"},
      {"[premount]\nprotocol_version = \"1\"\nconfig_revision = 1\naction = \"wait\"\n", 1,
       "invalid premount ID"},
      {head + "volume_id = \"v\"\naction = \"wait\"\n", 1, "invalid premount positive counter"},
      {head + "volume_id = \"v\"\nconfig_revision = 1\n", 1, "missing field `action`"},
      {head + "volume_id = \"" + kId128 + "x\"\n" + tail, 3, "invalid premount ID"},
      {head + "volume_id = \"\"\n" + tail, 3, "invalid premount ID"},
      {head + "volume_id = 5\n" + tail, 3, "invalid premount ID"},
      {head + "volume_id = \"v\"\nrequest_id = \"a/b\"\n" + tail, 4, "invalid premount ID"},
      {head + "volume_id = \"v\"\nconfig_revision = 0\naction = \"wait\"\n", 4,
       "invalid premount positive counter"},
      {head + "volume_id = \"v\"\nconfig_revision = -1\naction = \"wait\"\n", 4,
       "invalid premount positive counter"},
      {head + "volume_id = \"v\"\nconfig_revision = 1.5\naction = \"wait\"\n", 4,
       "invalid premount positive counter"},
      {head + "volume_id = \"v\"\nconfig_revision = \"1\"\naction = \"wait\"\n", 4,
       "invalid premount positive counter"},
      {head + "volume_id = \"v\"\nconfig_revision = 1\naction = \"Wait\"\n", 5,
       "unknown variant `Wait`"},
      {head + "volume_id = \"v\"\nconfig_revision = 1\naction = \"switch\"\n", 5,
       "unknown variant `switch`"},
      {head + "volume_id = \"v\"\nconfig_revision = 1\naction = 1\n", 5, "expected enum Action"},
      {head + "volume_id = \"v\"\nconfig_revision = 1\naction = { wait = {}, "
              "switchqozbackend = {} }\n",
       5, "wrong number of keys"},
      {head + "volume_id = \"v\"\n" + tail + "region = \"r\"\n", 6, "unknown field `region`"},
      {head + "protocol = 1\n", 3, "unknown field `protocol`"},
      {"\npremount = [\"1\", \"vol\", 7]\n", 2, "invalid length 3"},
      {"premount = [\"1\", \"vol\",\n 0, \"wait\"]\n", 2, "invalid premount positive counter"},
      {"[premount]\nprotocol_version = 1\n", 2, "expected a string"},
  };
  for (const auto& c : cases) {
    auto file = parse_fuse_config_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_NE(file.error().message.find(c.message), std::string::npos) << c.text << "\n"
                                                                       << file.error().message;
    EXPECT_EQ(file.error().line, c.line) << c.text;
    EXPECT_TRUE(file.error().path.starts_with("premount")) << c.text;
  }
}

TEST(PremountRecord, LargestCounterReads) {
  auto record = read(
      "[premount]\nprotocol_version = \"1\"\nvolume_id = \"v\"\n"
      "config_revision = 9223372036854775807\naction = \"switchqozbackend\"\n");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->config_revision, 9223372036854775807u);
}

premount::Config record(std::string protocol, Action action) {
  auto file =
      parse_fuse_config_file(fmt::format("premount = [\"{}\", \"vol\", 1, \"{}\"]\n", protocol,
                                         action == Action::wait ? "wait" : "switchqozbackend"));
  return *file.value().premount;
}

premount::Config switch_to(std::string bucket, std::string prefix) {
  auto config = record("1", Action::switchqozbackend);
  config.request_id = premount::parse_premount_id("req").value();
  config.credential_revision = premount::parse_premount_id("cred").value();
  config.bucket = std::move(bucket);
  config.prefix = std::move(prefix);
  return config;
}

TEST(PremountCheck, ProtocolIsTestedFirst) {
  for (std::string protocol : {"1 ", "01", " 1", "2", "", "1.0"}) {
    auto config = record(protocol, Action::wait);
    config.bucket = "x";  // inconsistent as well
    EXPECT_EQ(premount::check_premount_config(config).error(),
              PremountConfigError::unsupported_protocol)
        << protocol;
  }
  EXPECT_TRUE(premount::check_premount_config(record("1", Action::wait)));
}

TEST(PremountCheck, WaitNamesNoTarget) {
  auto config = record("1", Action::wait);
  config.bucket = "";
  EXPECT_EQ(premount::check_premount_config(config).error(), PremountConfigError::invalid_wait);
  EXPECT_EQ(premount::to_text(PremountConfigError::invalid_wait),
            "invalid premount wait configuration");
}

TEST(PremountCheck, SwitchNeedsAValidTarget) {
  auto missing = switch_to("bucket", "p");
  missing.credential_revision.reset();
  EXPECT_EQ(premount::check_premount_config(missing).error(), PremountConfigError::invalid_switch);

  for (std::string bucket :
       std::vector<std::string>{"abc", "a-b", "a--b", "1ab", std::string(63, 'a')}) {
    EXPECT_TRUE(premount::check_premount_config(switch_to(bucket, ""))) << bucket;
  }
  for (std::string bucket :
       std::vector<std::string>{"ab", std::string(64, 'a'), "-ab", "ab-", "aBc", "a.b", "a_b"}) {
    EXPECT_EQ(premount::check_premount_config(switch_to(bucket, "")).error(),
              PremountConfigError::invalid_switch)
        << bucket;
  }
  EXPECT_TRUE(premount::check_premount_config(switch_to("abc", std::string(1024, 'p'))));
  EXPECT_EQ(premount::check_premount_config(switch_to("abc", std::string(1025, 'p'))).error(),
            PremountConfigError::invalid_switch);
  auto target = premount::check_switch_target(switch_to("abc", "dir/"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->first, "abc");
  EXPECT_EQ(target->second, "dir/");
}

}  // namespace

// Each reason has one fixed text: ASCII, lower-case start, no full stop.
TEST(PremountTexts, EveryReasonHasItsText) {
  using V = premount::PremountValueError;
  const std::pair<V, std::string_view> values[] = {
      {V::invalid_id, "invalid premount ID"},
      {V::invalid_uid, "invalid premount UID"},
      {V::invalid_opaque_version, "invalid premount opaque version"},
      {V::invalid_fingerprint, "invalid premount fingerprint"},
      {V::invalid_protected_path, "invalid premount protected path"},
      {V::invalid_positive_counter, "invalid premount positive counter"},
      {V::positive_counter_overflow, "premount positive counter overflow"},
      {V::invalid_timestamp, "invalid premount timestamp"},
  };
  for (const auto& [value, text] : values) EXPECT_EQ(premount::to_text(value), text);
  const std::pair<PremountConfigError, std::string_view> configs[] = {
      {PremountConfigError::too_large, "premount configuration exceeds 64 KiB"},
      {PremountConfigError::invalid_config, "invalid premount configuration"},
      {PremountConfigError::unsupported_protocol, "unsupported premount configuration protocol"},
      {PremountConfigError::invalid_wait, "invalid premount wait configuration"},
      {PremountConfigError::invalid_switch, "invalid premount switch configuration"},
      {PremountConfigError::invalid_digest, "invalid premount configuration digest"},
  };
  for (const auto& [config, text] : configs) EXPECT_EQ(premount::to_text(config), text);
  EXPECT_EQ(premount::to_text(V::invalid_id).size(), 19u);
  EXPECT_EQ(premount::to_text(PremountConfigError::too_large).size(), 37u);
}
