#include "emulator/emulator.hpp"

#include <csignal>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "emulator/http_server.hpp"
#include "emulator/listener.hpp"
#include "emulator/s3_service.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {

struct Emulator::Impl {
  EmulatorOptions options;
  std::unique_ptr<Service> service;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<S3Service> s3_service;
  std::unique_ptr<HttpServer> s3_server;
};

std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<Emulator>, std::string> Emulator::start(EmulatorOptions options) {
  // A peer that goes away while an object is sent must not end the process.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return std::unexpected(std::string("cannot ignore SIGPIPE"));
  auto store = Store::open(options.data_dir);
  if (!store) return std::unexpected(store.error());
  if (options.memory_reserve > 0) {
    (*store)->blobs().reserve_memory(options.memory_reserve, options.memory_reserve_region);
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  for (const auto& name : options.buckets) {
    BucketInfo info;
    info.name = name;
    info.created = base::system_now();
    if (auto made = (*store)->create_bucket(info); !made && made.error().code != "BucketAlreadyExists") {
      return std::unexpected("cannot create bucket " + name + ": " + made.error().message);
    }
  }
  for (const auto& name : options.hns_buckets) {
    BucketInfo info;
    info.name = name;
    info.type = "hns";
    info.created = base::system_now();
    if (auto made = (*store)->create_bucket(info); !made && made.error().code != "BucketAlreadyExists") {
      return std::unexpected("cannot create bucket " + name + ": " + made.error().message);
    }
  }
  impl->service = std::make_unique<Service>(options, std::move(*store));
  auto server = start_listener(*impl->service, options.listen_address, options.port, options.record_requests,
                               "qoz_emulator");
  if (!server) return std::unexpected(server.error());
  impl->server = std::move(*server);
  if (options.s3_port) {
    S3Settings s3;
    s3.auth.credentials = options.credentials;
    s3.auth.region = options.region;
    s3.auth.max_clock_skew = options.max_clock_skew;
    s3.endpoint_host = options.endpoint_host;
    s3.min_part_size = options.min_part_size;
    impl->s3_service = std::make_unique<S3Service>(std::move(s3), impl->service->store());
    auto s3_server = start_listener(*impl->s3_service, options.s3_listen_address, *options.s3_port, false,
                                    "qoz_emulator::s3");
    if (!s3_server) {
      impl->server->stop();
      return std::unexpected("S3 dialect: " + s3_server.error());
    }
    impl->s3_server = std::move(*s3_server);
  }
  return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Emulator::~Emulator() { stop(); }

void Emulator::stop() {
  if (impl_ && impl_->s3_server) impl_->s3_server->stop();
  if (impl_ && impl_->server) impl_->server->stop();
}

std::uint16_t Emulator::port() const { return impl_->server->port(); }
std::size_t Emulator::open_connections() const { return impl_->server->open_connections(); }
bool Emulator::wait_open_connections_at_most(std::size_t limit, std::uint64_t ms) const {
  return impl_->server->wait_open_connections_at_most(limit, ms);
}
const std::string& Emulator::listen_address() const { return impl_->options.listen_address; }
std::string Emulator::url() const {
  return listener_url(impl_->options.listen_address, port());
}
const std::string& Emulator::endpoint_host() const { return impl_->options.endpoint_host; }
std::string Emulator::bucket_host(std::string_view bucket) const {
  return fmt::format("{}.{}", bucket, impl_->options.endpoint_host);
}

std::uint16_t Emulator::s3_port() const { return impl_->s3_server ? impl_->s3_server->port() : 0; }
std::string Emulator::s3_url() const {
  return impl_->s3_server ? listener_url(impl_->options.s3_listen_address, s3_port()) : std::string{};
}

Faults& Emulator::faults() { return impl_->service->faults(); }
std::vector<RequestRecord> Emulator::requests() const { return impl_->service->requests(); }
void Emulator::clear_requests() { impl_->service->clear_requests(); }

bool Emulator::create_bucket(const std::string& name, bool hierarchical) {
  BucketInfo info;
  info.name = name;
  info.type = hierarchical ? "hns" : "fns";
  info.created = base::system_now();
  return impl_->service->store().create_bucket(info).has_value();
}

bool Emulator::put_object(const std::string& bucket, const std::string& key, std::string data) {
  auto& service = *impl_->service;
  auto& store = service.store();
  const bool hns = service.hierarchical(bucket);
  auto writer = store.blobs().writer(data.size());
  if (!writer->write(data)) return false;
  const auto sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return false;
  auto rec = std::make_shared<ObjectRecord>();
  rec->key = key;
  rec->blob = *blob;
  rec->sums = sums;
  rec->etag = make_etag(sums);
  rec->last_modified = base::system_now();
  rec->directory = hns && key.ends_with('/');
  if (!store.update(bucket, key, [&](const ObjectPtr&) -> std::expected<ObjectPtr, ServiceError> { return rec; })) {
    return false;
  }
  if (hns) service.make_parents(bucket, key);
  return true;
}

std::optional<std::string> Emulator::object_data(const std::string& bucket, const std::string& key) const {
  auto rec = impl_->service->store().get(bucket, key);
  if (!rec) return std::nullopt;
  std::string out((*rec)->sums.size, '\0');
  if (!(*rec)->blob->read(0, std::span<char>(out.data(), out.size()))) return std::nullopt;
  return out;
}

}  // namespace qoz::emulator
