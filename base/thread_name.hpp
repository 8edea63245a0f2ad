// Operating-system thread names. Linux keeps at most 15 bytes of a thread's name; longer names are
// shortened for the system (at a UTF-8 character boundary) while logs carry the whole name.
#pragma once

#include <string>
#include <string_view>

namespace qoz::base {

inline constexpr std::size_t kOsThreadNameLimit = 15;

// The name as the system can hold it.
std::string os_thread_name(std::string_view name);
// Names the calling thread (shortened as above). False when the system refused.
bool set_current_thread_name(std::string_view name);

}  // namespace qoz::base
