#include "base/thread_name.hpp"

#include <pthread.h>

namespace qoz::base {

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameLimit) return std::string(name);
  std::size_t cut = kOsThreadNameLimit;
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool set_current_thread_name(std::string_view name) {
  return pthread_setname_np(pthread_self(), os_thread_name(name).c_str()) == 0;
}

}  // namespace qoz::base
