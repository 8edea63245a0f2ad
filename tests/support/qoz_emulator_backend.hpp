// The object back end in front of a qoz-emulator started in-process: the test key, a region with
// no control endpoint of its own (the emulator serves both), no background DNS refresh and every
// host resolved to loopback. Suites vary only how often the SDK retries.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::emulator {
class Emulator;
}

namespace qoz::test_support {

// Settings of a back end for `emu` on `runtime`, ready for new_qoz_uni_client.
nc::QozUniClientSettings qoz_backend_settings(const emulator::Emulator& emu, boost::asio::any_io_executor runtime,
                                              std::int64_t max_retry_count = 3);

// The back end built from qoz_backend_settings.
nc::UniResult<std::shared_ptr<nc::QozUniClient>> new_qoz_emulator_backend(const emulator::Emulator& emu,
                                                                          boost::asio::any_io_executor runtime,
                                                                          std::int64_t max_retry_count = 3);

}  // namespace qoz::test_support
