// qoz-emulator started in-process on a free loopback port, with the access key the SDK tests
// sign with, and SDK clients for it whose every host resolves to loopback.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"
#include "sdk/qoz/client.hpp"

namespace qoz::test_support {

inline constexpr const char* kQozAccessKeyId = "AK";
inline constexpr const char* kQozSecretAccessKey = "SK";

// The emulator accepts requests signed with kQozAccessKeyId / kQozSecretAccessKey and holds the
// given flat and hierarchical buckets, empty.
std::expected<std::unique_ptr<emulator::Emulator>, std::string> start_qoz_emulator(
    std::vector<std::string> buckets, std::vector<std::string> hns_buckets = {});

// Options of a client of `emu` on `runtime`: the test key, region "cn-beijing", the emulator's
// endpoint (or the same host on `port`) for data and control, no background DNS refresh.
sdk::QozClientOptions qoz_client_options(const emulator::Emulator& emu, boost::asio::any_io_executor runtime,
                                         std::optional<std::uint16_t> port = std::nullopt);

// Builds the client with a LoopbackResolver.
sdk::QozResult<std::shared_ptr<sdk::QozSdkClient>> build_loopback_client(sdk::QozClientOptions options);

}  // namespace qoz::test_support
