#include "base/run_blocking.hpp"

namespace qoz::base {
namespace {
thread_local bool t_in_place = false;
}  // namespace

BlockingInPlace::BlockingInPlace() noexcept : outer_(std::exchange(t_in_place, true)) {}
BlockingInPlace::~BlockingInPlace() { t_in_place = outer_; }

bool blocking_in_place() noexcept { return t_in_place; }

}  // namespace qoz::base
