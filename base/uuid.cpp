#include "base/uuid.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/clock.hpp"

namespace qoz::base {
namespace {

boost::uuids::uuid random_uuid() {
  // One generator per thread: the generator is not safe to share, and seeding it per call would
  // cost a system call each time.
  thread_local boost::uuids::random_generator generator;
  return generator();
}

// Last (milliseconds << 12 | sub-millisecond sequence) handed out, so that identifiers made in
// this process sort strictly by creation even within one millisecond.
std::atomic<std::uint64_t> last_v7_stamp{0};

std::uint64_t next_v7_stamp() {
  const auto now = system_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const std::uint64_t millis = micros < 0 ? 0 : std::uint64_t(micros) / 1000;
  // The 12 bits after the milliseconds hold the sub-millisecond fraction (1/4096 ms steps).
  const std::uint64_t fraction = micros < 0 ? 0 : (std::uint64_t(micros) % 1000) * 4096 / 1000;
  std::uint64_t candidate = ((millis & 0xFFFF'FFFF'FFFFULL) << 12) | fraction;
  std::uint64_t last = last_v7_stamp.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = candidate > last ? candidate : last + 1;
    if (last_v7_stamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace

std::string uuid_v4() { return boost::uuids::to_string(random_uuid()); }

std::string uuid_v7() {
  boost::uuids::uuid id = random_uuid();  // supplies the random tail and the variant bits
  const std::uint64_t stamp = next_v7_stamp();
  const std::uint64_t millis = stamp >> 12;
  const std::uint64_t sequence = stamp & 0xFFF;
  for (int i = 0; i < 6; ++i) id.data[i] = std::uint8_t(millis >> (40 - 8 * i));
  id.data[6] = std::uint8_t(0x70 | (sequence >> 8));
  id.data[7] = std::uint8_t(sequence & 0xFF);
  id.data[8] = std::uint8_t((id.data[8] & 0x3F) | 0x80);
  return boost::uuids::to_string(id);
}

}  // namespace qoz::base
