#include "tests/support/qoz_emulator_client.hpp"

#include <fmt/format.h>

#include "tests/support/loopback.hpp"

namespace qoz::test_support {

std::expected<std::unique_ptr<emulator::Emulator>, std::string> start_qoz_emulator(
    std::vector<std::string> buckets, std::vector<std::string> hns_buckets) {
  emulator::EmulatorOptions options;
  options.credentials = {{kQozAccessKeyId, kQozSecretAccessKey, ""}};
  options.buckets = std::move(buckets);
  options.hns_buckets = std::move(hns_buckets);
  return emulator::Emulator::start(options);
}

sdk::QozClientOptions qoz_client_options(const emulator::Emulator& emu, boost::asio::any_io_executor runtime,
                                         std::optional<std::uint16_t> port) {
  sdk::QozClientOptions options;
  options.access_key_id = kQozAccessKeyId;
  options.secret_access_key = kQozSecretAccessKey;
  options.region = "cn-beijing";
  options.endpoint = fmt::format("http://{}:{}", emu.endpoint_host(), port.value_or(emu.port()));
  options.control_endpoint = options.endpoint;
  options.runtime = std::move(runtime);
  options.config.dns_cache_async_refresh = false;
  return options;
}

sdk::QozResult<std::shared_ptr<sdk::QozSdkClient>> build_loopback_client(sdk::QozClientOptions options) {
  return sdk::build_qoz_sdk_client_with(std::move(options), std::make_shared<LoopbackResolver>());
}

}  // namespace qoz::test_support
