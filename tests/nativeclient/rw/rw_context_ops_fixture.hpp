// The fixture of the context and stream-operation tests: RwStreamTest with a look at the stored
// object, a poll of the emulator's log, and the count of one operation's requests for a key.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {

// Requests of `operation` for `key` that the service took.
inline std::size_t sent(const emulator::Emulator& emu, std::string_view operation, std::string_view key) {
  std::size_t n = 0;
  for (const auto& r : emu.requests()) n += r.operation == operation && r.key == key && r.status / 100 == 2;
  return n;
}

class RwContextOpsTest : public RwStreamTest {
 public:
  UniObjectMeta head(const std::string& key) {
    auto got = run(timed::head_object(core(), "bkt", key, std::nullopt, std::nullopt));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? got->object : UniObjectMeta{};
  }
  // Polls the emulator's log until `done` holds (at most 10 s).
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

}  // namespace qoz::nc::rw::testing
