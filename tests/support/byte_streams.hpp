// Byte streams of the native client's interface for tests: a body over chunks already in memory,
// and the whole of a body as one text.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/uni_client.hpp"

namespace qoz::nc::testing {

// A stream over chunks already in memory.
UniBody make_chunk_stream(std::vector<UniChunk> chunks);
// Reads a stream to its end into one text.
boost::asio::awaitable<UniResult<std::string>> read_all(UniByteStream& stream);

}  // namespace qoz::nc::testing
