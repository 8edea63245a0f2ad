// Compares what the service holds under a mount source with the model a run wrote: the mount
// options are read as the program reads them, a native client is built from them, and every
// folder is listed page by page with "/" as the delimiter (which all three back ends serve), each
// object read whole. A folder is a common prefix or a marker object ("name/", empty); anything
// stored that the model does not have, or the model has and the service does not, is reported.
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/config/fuse_config.hpp"
#include "core/config/mount_options.hpp"
#include "core/config/mount_source.hpp"
#include "nativeclient/qoz_client.hpp"
#include "tests/support/byte_streams.hpp"
#include "nativeclient/uni_client.hpp"
#include "tests/mount/random_ops/random_ops.hpp"

namespace qoz::randomops {
namespace {

struct Expected {
  bool dir = false;
  std::vector<std::string> contents;  // the first is the model's; the others are also accepted
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::map<std::string, Expected>> read_model(const std::filesystem::path& dir) {
  std::map<std::string, Expected> out;
  std::ifstream manifest(dir / "manifest");
  if (!manifest) return std::nullopt;
  std::string line;
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 2) return std::nullopt;
    Expected e;
    e.dir = fields[0] == "D";
    for (std::size_t i = 2; i < fields.size(); ++i) e.contents.push_back(slurp(dir / "blobs" / fields[i]));
    out[fields[1]] = std::move(e);
  }
  return out;
}

struct Stored {
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> dirs;                // folders (prefixes or markers), without "/"
};

boost::asio::awaitable<nc::UniResult<void>> walk(nc::UniClient& client, std::string bucket, std::string prefix,
                                                 std::string root, Stored& out) {
  std::string token;
  std::vector<std::string> folders;
  for (;;) {
    auto page = co_await client.list_objects(bucket, prefix, 1000, "/", token, "", false);
    if (!page) co_return std::unexpected(page.error());
    for (const auto& object : page->contents) {
      const std::string rel = object.key.substr(root.size());
      if (object.key == prefix) continue;  // the folder's own marker
      if (rel.ends_with('/')) {
        out.dirs.insert(rel.substr(0, rel.size() - 1));
        folders.push_back(object.key);
        continue;
      }
      auto got = co_await client.get_object(bucket, object.key, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
      if (!got) co_return std::unexpected(got.error());
      auto body = co_await nc::testing::read_all(*got->body);
      if (!body) co_return std::unexpected(body.error());
      out.files[rel] = std::move(*body);
    }
    for (const auto& p : page->common_prefixes) {
      out.dirs.insert(p.prefix.substr(root.size(), p.prefix.size() - root.size() - 1));
      folders.push_back(p.prefix);
    }
    if (!page->is_truncated || page->next_continuation_token.empty()) break;
    token = page->next_continuation_token;
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders) {
    auto r = co_await walk(client, bucket, f, root, out);
    if (!r) co_return r;
  }
  co_return nc::UniResult<void>{};
}

}  // namespace

int verify(const VerifySettings& s) {
  auto fail = [&](const std::string& what) {
    std::cerr << fmt::format("random-ops FAILED ({}): the service after unmount: {}\n", s.label, what);
    return 1;
  };
  fs::FuseConfig config = fs::default_fuse_config();
  auto source = fs::parse_mount_source(s.source);
  if (!source) return fail("mount source: " + source.error());
  config.bucket = source->bucket;
  config.prefix = source->prefix;
  if (auto applied = fs::parse_mount_options(config, s.options); !applied) return fail("options: " + applied.error());

  base::Runtime runtime({.worker_threads = 2, .blocking_threads = 2, .name = "verify"});
  auto options = fs::bridge::client_options_from_config(config, 64ULL << 20);
  options.temp_dir.reset();
  options.read_cache_dir.reset();
  options.metrics_enabled = false;
  options.dns_cache_async_refresh = false;
  options.executor = runtime.executor();
  options.blocking = runtime.blocking_executor();
  auto client = runtime.block_on(nc::QozClient::create(std::move(options)));
  if (!client || !*client) return fail("the client cannot be built");
  std::shared_ptr<nc::QozClient> qc = std::move(**client);

  const std::string root = fs::bridge::mount_prefix_of(config.prefix);
  Stored stored;
  auto walked = runtime.block_on(walk(*qc->backend(), config.bucket, root, root, stored));
  if (!walked) return fail("the walk did not run");
  if (!*walked) return fail("listing or reading: " + walked->error().to_string());
  (void)runtime.block_on(qc->close(10, true));

  const auto read = read_model(s.model);
  if (!read) return fail("the model in " + s.model.string() + " cannot be read");
  const auto& model = *read;
  int problems = 0;
  auto problem = [&](const std::string& what) {
    std::cerr << fmt::format("random-ops FAILED ({}): the service after unmount: {}\n", s.label, what);
    ++problems;
  };
  for (const auto& [path, want] : model) {
    if (want.dir) {
      if (!stored.dirs.contains(path)) problem(fmt::format("the folder {} is missing", path));
      continue;
    }
    const auto it = stored.files.find(path);
    if (it == stored.files.end()) {
      problem(fmt::format("the file {} is missing", path));
    } else if (std::find(want.contents.begin(), want.contents.end(), it->second) == want.contents.end()) {
      problem(fmt::format("the file {} holds {} bytes, not the {} the model has", path, it->second.size(),
                          want.contents.front().size()));
    }
  }
  for (const auto& [path, data] : stored.files) {
    if (model.contains(path)) continue;
    problem(fmt::format("the object {} ({} bytes) is not in the model", path, data.size()));
  }
  for (const auto& path : stored.dirs) {
    if (!model.contains(path)) problem(fmt::format("the folder {} is not in the model", path));
  }
  if (problems > 0) return 1;
  std::cout << fmt::format("random-ops: {}: the service holds exactly the model ({} entries)\n", s.label,
                           model.size());
  return 0;
}

}  // namespace qoz::randomops
