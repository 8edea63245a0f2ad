#include "emulator/jov/jov_emulator.hpp"

#include <csignal>

#include "emulator/http_server.hpp"
#include "emulator/listener.hpp"
#include "emulator/jov/jov_service.hpp"

namespace qoz::emulator {

struct JovEmulator::Impl {
  JovEmulatorOptions options;
  std::unique_ptr<jov::JovService> service;
  std::unique_ptr<HttpServer> server;
};

std::expected<std::unique_ptr<JovEmulator>, std::string> JovEmulator::start(JovEmulatorOptions options) {
  // A peer that goes away while a file is sent must not end the process.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return std::unexpected(std::string("cannot ignore SIGPIPE"));
  if (options.secret_access_key.empty() != options.access_key_id.empty()) {
    return std::unexpected(std::string("the access key id and the secret access key go together"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->service = std::make_unique<jov::JovService>(options);
  if (!options.instance.empty()) {
    if (options.space.empty()) return std::unexpected(std::string("an instance created at start needs a space"));
    JovSpaceSettings space;
    space.instance = options.instance;
    space.space = options.space;
    space.quota_bytes = options.quota_bytes;
    impl->service->create_space(space);
  }
  auto server = start_listener(*impl->service, options.listen_address, options.port, options.record_requests,
                               "qoz_emulator::jov");
  if (!server) return std::unexpected(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<JovEmulator>(new JovEmulator(std::move(impl)));
}

JovEmulator::JovEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

JovEmulator::~JovEmulator() { stop(); }

void JovEmulator::stop() {
  if (impl_ && impl_->server) impl_->server->stop();
}

std::uint16_t JovEmulator::port() const { return impl_->server->port(); }

std::string JovEmulator::url() const {
  return listener_url(impl_->options.listen_address, port());
}

const JovEmulatorOptions& JovEmulator::options() const { return impl_->options; }

Faults& JovEmulator::faults() { return impl_->service->faults(); }
std::vector<RequestRecord> JovEmulator::requests() const { return impl_->service->requests(); }
void JovEmulator::clear_requests() { impl_->service->clear_requests(); }
bool JovEmulator::wait_for_requests(const std::function<bool(const std::vector<RequestRecord>&)>& done,
                                    std::chrono::milliseconds limit) const {
  return impl_->service->request_log().wait_until(done, limit);
}

bool JovEmulator::create_space(const JovSpaceSettings& settings) { return impl_->service->create_space(settings); }

bool JovEmulator::put_file(const std::string& instance, const std::string& space, const std::string& path,
                           std::string data) {
  return impl_->service->put_file(instance, space, path, std::move(data));
}

std::optional<std::string> JovEmulator::file_data(const std::string& instance, const std::string& space,
                                                  const std::string& path) const {
  return impl_->service->file_data(instance, space, path);
}

bool JovEmulator::folder_exists(const std::string& instance, const std::string& space, const std::string& path) const {
  return impl_->service->folder_exists(instance, space, path);
}

std::uint64_t JovEmulator::space_usage(const std::string& instance, const std::string& space) const {
  return impl_->service->space_usage(instance, space);
}

std::size_t JovEmulator::open_uploads(const std::string& instance, const std::string& space) const {
  return impl_->service->open_uploads(instance, space);
}

std::string JovEmulator::issue_access_token(std::chrono::seconds lifetime) {
  return impl_->service->issue_access_token(lifetime);
}

void JovEmulator::expire_access_tokens() { impl_->service->expire_access_tokens(); }

std::uint64_t JovEmulator::tokens_issued() const { return impl_->service->tokens_issued(); }

}  // namespace qoz::emulator
