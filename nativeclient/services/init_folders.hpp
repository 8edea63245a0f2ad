// The local folder work of client set-up: probing the cache and temp folders and creating the
// random read-write staging folder. Which thread does the blocking call is read from the
// environment at every call: USE_STD_FOR_INIT unset, not valid text, or exactly "true" runs it on
// a thread of its own, started for the call, whose result the awaiting task receives through a
// one-item channel (the blocking pool is not used); any other value runs it on the blocking pool.
// Neither way holds a runtime worker. Errors are client errors with the texts the two ways give
// ("spawn metadata thread: …", "receive metadata result: …", "background task failed", …).
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

// Whether the set-up work runs on a thread of its own (USE_STD_FOR_INIT, see above).
bool init_uses_own_thread();

// Whether something is at `path` (an entry of any kind, a symbolic link followed to its target);
// only nothing there (ENOENT, a dangling link included) is false. Any other failure to look, a
// path through a file (ENOTDIR) among them, is the error, with the system's text.
boost::asio::awaitable<UniResult<bool>> probe_local_path(boost::asio::any_io_executor blocking, std::string path);

// Creates `path` with its missing parents; an existing folder is fine.
boost::asio::awaitable<UniResult<void>> create_local_folder(boost::asio::any_io_executor blocking, std::string path);

}  // namespace qoz::nc
