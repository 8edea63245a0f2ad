#include "tests/support/qoz_emulator_backend.hpp"

#include <fmt/format.h>

#include "emulator/emulator.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::test_support {

nc::QozUniClientSettings qoz_backend_settings(const emulator::Emulator& emu, boost::asio::any_io_executor runtime,
                                              std::int64_t max_retry_count) {
  nc::QozUniClientSettings s;
  s.runtime = std::move(runtime);
  s.region = "r1";
  s.endpoint = fmt::format("http://{}:{}", emu.endpoint_host(), emu.port());
  s.access_key_id = kQozAccessKeyId;
  s.secret_access_key = kQozSecretAccessKey;
  s.max_retry_count = max_retry_count;
  s.dns_cache_async_refresh = false;
  s.resolver = std::make_shared<LoopbackResolver>();
  return s;
}

nc::UniResult<std::shared_ptr<nc::QozUniClient>> new_qoz_emulator_backend(const emulator::Emulator& emu,
                                                                          boost::asio::any_io_executor runtime,
                                                                          std::int64_t max_retry_count) {
  return nc::new_qoz_uni_client(qoz_backend_settings(emu, std::move(runtime), max_retry_count));
}

}  // namespace qoz::test_support
