// Location mapping, key limits, hidden keys and namespace paging, as tables of cases.
#include <gtest/gtest.h>

#include "core/bridge/nc_location.hpp"

namespace qoz::fs::bridge {
namespace {

NamespaceConfig fixed(std::string ns, std::string prefix) {
  return NamespaceConfig{FixedNamespace{std::move(ns), std::move(prefix)}, ".fuse_hidden"};
}
NamespaceConfig instance() { return NamespaceConfig{InstanceNamespace{"inst"}, ".fuse_hidden"}; }

std::string error_text(const FsError& e) { return e.is_internal() ? e.text() : e.debug(); }

TEST(NcLocationTest, ConfigurationGivesTheMountForm) {
  auto config = default_fuse_config();
  config.bucket = "bkt";
  for (const auto& [prefix, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, ""}, {"", ""}, {"data", "data/"}, {"data/", "data/"}}) {
    config.prefix = prefix;
    auto built = build_namespace_config(config);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->mount_prefix(), want);
  }
  config.storage_type = StorageType::jov;
  config.bucket = "inst";
  config.prefix = "p";
  auto refused = build_namespace_config(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "JOV instance mount requires prefix to be unset or empty");
  config.prefix.reset();
  EXPECT_TRUE(build_namespace_config(config)->is_instance());
  config.bucket = "inst#sp";
  config.prefix = "p";
  auto space = build_namespace_config(config);
  ASSERT_TRUE(space);
  EXPECT_FALSE(space->is_instance());
  EXPECT_EQ(space->mount_prefix(), "p/");
}

TEST(NcLocationTest, InstanceKeysMapBothWays) {
  const auto config = instance();
  struct To {
    std::string key;
    std::string want;  // "ns|key" or the error text
  };
  const To to[] = {
      {"sp/a/b", "inst#sp|a/b"},
      {"sp/", "inst#sp|"},
      {"sp", "JOV instance internal key must start with space_id/"},
      {"", "JOV instance internal key must start with space_id/"},
      {"sp//a", "JOV instance object key must be relative"},
      {"/a", "NC namespace_id must not be empty"},
      {"../a", "NC namespace_id must not be '.' or '..'"},
  };
  for (const auto& c : to) {
    auto got = to_nc_location(config, c.key);
    EXPECT_EQ(got ? got->namespace_id + "|" + got->key : error_text(got.error()), c.want) << c.key;
  }
  struct From {
    std::string ns, key, want;
  };
  const From from[] = {
      {"inst#sp", "", "sp/"},
      {"inst#sp", "a/b", "sp/a/b"},
      {"other#sp", "a", "NC namespace instance_id does not match the configured instance"},
      {"inst", "a", "NC namespace must contain instance_id#space_id"},
      {"inst#a#b", "k", "a#b/k"},
      {"inst#sp", "/k", "JOV instance object key must be relative"},
  };
  for (const auto& c : from) {
    auto got = from_nc_location(config, c.ns, c.key);
    EXPECT_EQ(got ? *got : error_text(got.error()), c.want) << c.ns << " " << c.key;
  }
  auto f = fixed("bkt", "m/");
  EXPECT_EQ(to_nc_location(f, "m/x")->key, "m/x");
  EXPECT_EQ(error_text(from_nc_location(f, "other", "x").error()), "NC namespace does not match the configured namespace");
}

// The object key of an internal key, without the mapping's checks: a key the mapping accepts gives
// its location's key; one it refuses is still cut at its first "/" on an instance mount.
TEST(NcLocationTest, ObjectKeyOfAnInternalKey) {
  const auto inst = instance();
  const auto f = fixed("bkt", "m/");
  struct Case {
    const NamespaceConfig* config;
    std::string key, want;
  };
  const Case cases[] = {
      {&inst, "sp/.fuse_hidden/x", ".fuse_hidden/x"},
      {&inst, "sp/a/b", "a/b"},
      {&inst, "sp/", ""},
      {&inst, "sp", "sp"},
      {&inst, "", ""},
      {&inst, "sp//a", "/a"},
      {&f, "m/.fuse_hidden/x", "m/.fuse_hidden/x"},
      {&f, "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_key_of(*c.config, c.key), c.want) << c.key;
    if (auto location = to_nc_location(*c.config, c.key)) {
      EXPECT_EQ(location->key, c.want) << c.key;
    }
  }
}

TEST(NcLocationTest, NamespaceIdsAndKeyLengths) {
  EXPECT_TRUE(validate_namespace_id(std::string(1024, 'n')));
  EXPECT_EQ(error_text(validate_namespace_id(std::string(1025, 'n')).error()), "NC namespace_id exceeds NAME_MAX (1024 bytes)");
  EXPECT_EQ(error_text(validate_namespace_id("a/b").error()), "NC namespace_id must be a single POSIX path component");
  EXPECT_EQ(error_text(validate_namespace_id(std::string("a\0b", 3)).error()),
            "NC namespace_id must be a single POSIX path component");
  EXPECT_TRUE(validate_namespace_id("..."));

  const auto too_long = FsError::errno_value(err::enametoolong);
  const auto f = fixed("bkt", "");
  EXPECT_TRUE(check_key_length(f, std::string(1024, 'k')));
  EXPECT_EQ(check_key_length(f, std::string(1025, 'k')).error(), too_long);
  EXPECT_TRUE(check_key_length(instance(), std::string(1024, 's')));
  EXPECT_EQ(check_key_length(instance(), std::string(1025, 's')).error(), too_long);

  struct Child {
    NamespaceConfig config;
    std::string parent;
    std::size_t allowance;
  };
  const Child children[] = {{f, "a", 1021}, {f, "a/", 1021}, {f, "", 1023}, {instance(), "", 1024},
                            {instance(), "sp/", 1023}, {f, std::string(1023, 'p'), 0}};
  for (const auto& c : children) {
    EXPECT_TRUE(check_child_key_length(c.config, c.parent, std::string(c.allowance, 'n'))) << c.parent.size();
    EXPECT_EQ(check_child_key_length(c.config, c.parent, std::string(c.allowance + 1, 'n')).error(), too_long)
        << c.parent.size();
  }
}

TEST(NcLocationTest, PrefixesAndHiddenKeys) {
  const std::tuple<const char*, const char*, bool> within[] = {
      {"", "x", true},   {"h/", "h/x", true}, {"h/", "h", true},  {"h/", "h/", true},
      {"h/", "hx", false}, {"h", "hx", true},  {"h//", "h", true},
  };
  for (const auto& [prefix, key, want] : within) EXPECT_EQ(key_within_prefix(prefix, key), want) << prefix << " " << key;

  auto m = fixed("bkt", "m/");
  m.hidden_object_prefix = ".hidden/";
  EXPECT_TRUE(is_hidden_key(m, "m/.hidden/abc"));
  EXPECT_FALSE(is_hidden_key(m, "x/.hidden/abc"));
  EXPECT_TRUE(is_hidden_key(instance(), "sp/.fuse_hidden0123"));
  EXPECT_FALSE(is_hidden_key(instance(), "sp"));

  const auto f = fixed("bkt", "m/");
  auto first = make_hidden_key(f, "m/dir/file");
  auto second = make_hidden_key(f, "m/dir/file");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& k : {*first, *second}) {
    ASSERT_EQ(k.size(), std::string("m/.fuse_hidden").size() + 16);
    EXPECT_TRUE(k.starts_with("m/.fuse_hidden"));
    EXPECT_EQ(k.substr(14).find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
  auto in_space = make_hidden_key(instance(), "sp/a/b");
  ASSERT_TRUE(in_space);
  EXPECT_TRUE(in_space->starts_with("sp/.fuse_hidden"));
  EXPECT_EQ(make_hidden_key(instance(), "sp").error(), FsError::errno_value(err::einval));
}

TEST(NcLocationTest, RenamesStayInOneNamespaceAndMarkersAdvance) {
  EXPECT_TRUE(plan_rename_locations(instance(), "sp/a", "sp/b"));
  EXPECT_EQ(plan_rename_locations(instance(), "sp/a", "other/b").error(), FsError::errno_value(err::exdev));
  EXPECT_FALSE(plan_rename_locations(instance(), "sp", "sp/b"));

  std::set<std::string> followed;
  EXPECT_EQ(next_namespace_marker(true, "m1", followed).value(), "m1");
  EXPECT_EQ(error_text(next_namespace_marker(true, "m1", followed).error()),
            "NC namespace listing returned a non-advancing marker");
  EXPECT_FALSE(next_namespace_marker(true, "", followed));
  EXPECT_EQ(next_namespace_marker(false, "m2", followed).value(), std::nullopt);
}

}  // namespace
}  // namespace qoz::fs::bridge
