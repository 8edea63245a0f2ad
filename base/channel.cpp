#include "base/channel.hpp"

namespace qoz::base {

std::string_view to_string(ChannelError error) noexcept {
  switch (error) {
    case ChannelError::closed:
      return "channel closed";
    case ChannelError::full:
      return "channel full";
    case ChannelError::empty:
      return "channel empty";
  }
  return "unknown channel error";
}

}  // namespace qoz::base
