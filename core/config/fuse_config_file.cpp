#include "core/config/fuse_config_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace qoz::fs {
namespace {

struct Failure {
  std::string message;
  std::string path;
  std::optional<toml::source_position> position;
};

template <class T>
using Read = std::expected<T, Failure>;

Failure fail_at(std::string message, const toml::source_region& where) {
  return Failure{std::move(message), {}, where.begin};
}

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// How the reader's messages name an offending value.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + toml_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables and date-times
  }
}

Failure type_error(const toml::node& node, std::string_view expected) {
  return fail_at(fmt::format("invalid type: {}, expected {}", describe(node), expected),
                 node.source());
}

// The entries of a table in the order of the document text.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

Read<std::string> read_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(type_error(node, "a string"));
}

Read<bool> read_boolean(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(type_error(node, "a boolean"));
}

template <class T>
Read<T> read_integer(const toml::node& node, std::string_view name) {
  const auto* i = node.as_integer();
  if (i == nullptr) return std::unexpected(type_error(node, name));
  const std::int64_t value = i->get();
  if constexpr (std::is_unsigned_v<T>) {
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
      return std::unexpected(fail_at(
          fmt::format("invalid value: integer `{}`, expected {}", value, name), node.source()));
    }
  }
  return static_cast<T>(value);
}

Read<std::string> read_field(const toml::node& n, std::string*) { return read_text(n); }
Read<bool> read_field(const toml::node& n, bool*) { return read_boolean(n); }
Read<std::uint8_t> read_field(const toml::node& n, std::uint8_t*) {
  return read_integer<std::uint8_t>(n, "u8");
}
Read<std::uint16_t> read_field(const toml::node& n, std::uint16_t*) {
  return read_integer<std::uint16_t>(n, "u16");
}
Read<std::uint32_t> read_field(const toml::node& n, std::uint32_t*) {
  return read_integer<std::uint32_t>(n, "u32");
}
Read<std::uint64_t> read_field(const toml::node& n, std::uint64_t*) {
  return read_integer<std::uint64_t>(n, "u64");
}
Read<std::int64_t> read_field(const toml::node& n, std::int64_t*) {
  return read_integer<std::int64_t>(n, "i64");
}

// ---- premount record ----

constexpr std::array<std::string_view, 8> kPremountFields = {
    "protocol_version", "volume_id", "config_revision", "action",
    "request_id",       "bucket",    "prefix",          "credential_revision"};

std::optional<std::size_t> premount_config_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kPremountFields.size(); ++i) {
    if (kPremountFields[i] == key) return i;
  }
  return std::nullopt;
}

Read<premount::PremountId> read_premount_id(const toml::node& node) {
  const auto* s = node.as_string();
  if (s != nullptr) {
    if (auto id = premount::parse_premount_id(s->get())) return *std::move(id);
  }
  return std::unexpected(fail_at(
      std::string(premount::to_text(premount::PremountValueError::invalid_id)), node.source()));
}

Read<std::uint64_t> read_positive_counter(const toml::node& node) {
  const auto* i = node.as_integer();
  if (i == nullptr || i->get() <= 0) {
    return std::unexpected(fail_at(
        std::string(premount::to_text(premount::PremountValueError::invalid_positive_counter)),
        node.source()));
  }
  return static_cast<std::uint64_t>(i->get());
}

Read<premount::Action> action_from_name(std::string_view name, const toml::source_region& where) {
  if (name == "wait") return premount::Action::wait;
  if (name == "switchqozbackend") return premount::Action::switchqozbackend;
  return std::unexpected(fail_at(
      fmt::format("unknown variant `{}`, expected `wait` or `switchqozbackend`", name), where));
}

// The general form of an enumeration: a table of one key naming the variant, holding an empty
// table or an empty array.
Read<premount::Action> action_from_table(const toml::table& table) {
  if (table.size() != 1) {
    return std::unexpected(
        fail_at("wrong number of keys in table, expected enum Action", table.source()));
  }
  const auto entry = *table.begin();
  const toml::key& key = entry.first;
  const toml::node& value = entry.second;
  auto action = action_from_name(key.str(), key.source());
  if (!action) return action;
  const bool empty_table = value.is_table() && value.as_table()->empty();
  const bool empty_array = value.is_array() && value.as_array()->empty();
  if (!empty_table && !empty_array) return std::unexpected(type_error(value, "unit variant"));
  return action;
}

Read<premount::Action> read_action(const toml::node& node) {
  if (const auto* s = node.as_string()) return action_from_name(s->get(), node.source());
  if (const auto* t = node.as_table()) return action_from_table(*t);
  return std::unexpected(type_error(node, "enum Action"));
}

// The fields of a record while it is read.
struct PremountParts {
  std::optional<std::string> protocol_version;
  std::optional<premount::PremountId> volume_id;
  std::optional<std::uint64_t> config_revision;
  std::optional<premount::Action> action;
  std::optional<premount::PremountId> request_id;
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  std::optional<premount::PremountId> credential_revision;
};

template <class T>
std::optional<Failure> store(Read<T> value, std::optional<T>& slot) {
  if (!value) return std::move(value.error());
  slot = *std::move(value);
  return std::nullopt;
}

std::optional<Failure> read_premount_field(std::size_t index, const toml::node& node,
                                           PremountParts& parts) {
  switch (index) {
    case 0:
      return store(read_text(node), parts.protocol_version);
    case 1:
      return store(read_premount_id(node), parts.volume_id);
    case 2:
      return store(read_positive_counter(node), parts.config_revision);
    case 3:
      return store(read_action(node), parts.action);
    case 4:
      return store(read_premount_id(node), parts.request_id);
    case 5:
      return store(read_text(node), parts.bucket);
    case 6:
      return store(read_text(node), parts.prefix);
    default:
      return store(read_premount_id(node), parts.credential_revision);
  }
}

// Missing required fields are reported at the record itself, in declaration order.
Read<premount::Config> finish_premount(PremountParts parts, const toml::source_region& record) {
  if (!parts.protocol_version) {
    return std::unexpected(fail_at("missing field `protocol_version`", record));
  }
  if (!parts.volume_id) {
    return std::unexpected(
        fail_at(std::string(premount::to_text(premount::PremountValueError::invalid_id)), record));
  }
  if (!parts.config_revision) {
    return std::unexpected(fail_at(
        std::string(premount::to_text(premount::PremountValueError::invalid_positive_counter)),
        record));
  }
  if (!parts.action) return std::unexpected(fail_at("missing field `action`", record));
  return premount::Config{*std::move(parts.protocol_version),
                          *std::move(parts.volume_id),
                          *parts.config_revision,
                          *parts.action,
                          std::move(parts.request_id),
                          std::move(parts.bucket),
                          std::move(parts.prefix),
                          std::move(parts.credential_revision)};
}

Read<premount::Config> premount_config_visit_map(const toml::table& table) {
  PremountParts parts;
  for (const auto& [key, value] : in_document_order(table)) {
    const auto index = premount_config_field_index(key->str());
    if (!index) {
      std::string expected;
      for (auto name : kPremountFields) {
        expected += expected.empty() ? "" : ", ";
        expected += fmt::format("`{}`", name);
      }
      return std::unexpected(
          fail_at(fmt::format("unknown field `{}`, expected one of {}", key->str(), expected),
                  key->source()));
    }
    if (auto failure = read_premount_field(*index, *value, parts)) {
      failure->path = key->str();
      return std::unexpected(*std::move(failure));
    }
  }
  return finish_premount(std::move(parts), table.source());
}

Read<premount::Config> premount_config_visit_array(const toml::array& array) {
  if (array.size() < 4) {
    return std::unexpected(fail_at(
        fmt::format("invalid length {}, expected struct Config with 8 elements", array.size()),
        array.source()));
  }
  PremountParts parts;
  const std::size_t count = std::min<std::size_t>(array.size(), kPremountFields.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto failure = read_premount_field(i, array[i], parts)) {
      failure->path = std::to_string(i);
      return std::unexpected(*std::move(failure));
    }
  }
  return finish_premount(std::move(parts), array.source());
}

Read<premount::Config> read_premount_config(const toml::node& node) {
  if (const auto* t = node.as_table()) return premount_config_visit_map(*t);
  if (const auto* a = node.as_array()) return premount_config_visit_array(*a);
  return std::unexpected(type_error(node, "struct Config"));
}

// ---- the top-level record ----

using FieldReader = std::optional<Failure> (*)(FuseConfigFile&, const toml::node&);

#define QOZ_COUNT_KEY(key, type) +1
static_assert(0 QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_COUNT_KEY) + 1 == kFuseConfigFileKeyCount,
              "every key of the list and premount");
#undef QOZ_COUNT_KEY

#define QOZ_FIELD_NAME(key, type) #key,
constexpr std::array<std::string_view, kFuseConfigFileKeyCount> kFieldNames = {
    QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_FIELD_NAME) "premount"};
#undef QOZ_FIELD_NAME

#define QOZ_FIELD_READER(key, type)                                                             \
  +[](FuseConfigFile& record, const toml::node& node) -> std::optional<Failure> {               \
    return store(read_field(node, static_cast<config_file_types::type*>(nullptr)), record.key); \
  },
const std::array<FieldReader, kFuseConfigFileKeyCount> kFieldReaders = {
    QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_FIELD_READER) +
        [](FuseConfigFile& record, const toml::node& node) -> std::optional<Failure> {
      return store(read_premount_config(node), record.premount);
    }};
#undef QOZ_FIELD_READER

Read<FuseConfigFile> fuse_config_visit_map(const toml::table& table) {
  FuseConfigFile record;
  for (const auto& [key, value] : in_document_order(table)) {
    const std::size_t index = fuse_config_field_index(key->str());
    if (index >= kFuseConfigFileKeyCount) continue;  // not ours: skipped without a word
    if (auto failure = kFieldReaders[index](record, *value)) {
      if (!failure->position || failure->position->line == 0) {
        failure->position = key->source().begin;
      }
      failure->path = failure->path.empty()
                          ? std::string(kFieldNames[index])
                          : fmt::format("{}.{}", kFieldNames[index], failure->path);
      return std::unexpected(*std::move(failure));
    }
  }
  return record;
}

std::optional<std::uint32_t> line_of(const std::optional<toml::source_position>& position) {
  if (!position || position->line == 0) return std::nullopt;
  return position->line;
}

}  // namespace

std::size_t fuse_config_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i].size() == key.size() && kFieldNames[i] == key) return i;
  }
  return kFuseConfigFileKeyCount;
}

std::expected<FuseConfigFile, ConfigReadError> parse_fuse_config_file(std::string_view text) {
  try {
    const toml::table document = toml::parse(text);
    auto record = fuse_config_visit_map(document);
    if (!record) {
      return std::unexpected(ConfigReadError{std::move(record.error().message),
                                             std::move(record.error().path),
                                             line_of(record.error().position)});
    }
    return *std::move(record);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ConfigReadError{std::string(e.description()), {}, line_of(e.source().begin)});
  } catch (const std::exception& e) {
    return std::unexpected(ConfigReadError{e.what(), {}, std::nullopt});
  }
}

}  // namespace qoz::fs
