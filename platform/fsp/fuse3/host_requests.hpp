// What the FUSE request callbacks (host_requests.cpp) and the host's session and dispatcher
// threads (host.cpp) share: the callback table and the answer I/O the session is made with, and the
// dispatcher thread's state a callback reads (the request's buffer, the read answer kept for after
// the file's turn). Not for other users.
#pragma once

#include <fuse_lowlevel.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qoz::platform::fsp::host_detail {

inline constexpr std::string_view kTarget = "qoz_fsp::platform::fuse3";

// The buffer of the request the calling dispatcher thread serves (null on any other thread): a
// write's callback may keep it instead of copying the write's bytes.
extern thread_local const std::shared_ptr<std::byte[]>* t_request_buffer;

// A read answered while the dispatcher thread that took it is still handing it over (the file
// system served it on that thread): its answer is kept here and written by that thread once the
// file's turn has passed on, instead of being queued for the reply lane (one thread woken less).
// `request` tells the request it belongs to apart from later ones on the same thread.
struct AnswerAfterTurn {
  std::uint64_t request = 0;
  std::function<void()> answer;
};
extern thread_local AnswerAfterTurn* t_answer_after_turn;
extern thread_local std::uint64_t t_requests_taken;

// Writes a kept read answer on the dispatcher thread; as on the reply lane, nothing it throws
// leaves the thread.
void answer_after_turn(std::function<void()> answer) noexcept;

// The library's I/O over the FUSE descriptor: only answers are written through it (the dispatcher
// threads read the requests themselves), and splicing stays off.
extern const fuse_custom_io kAnswerIo;

// The request callbacks the session is made with.
const fuse_lowlevel_ops& lowlevel_ops();

}  // namespace qoz::platform::fsp::host_detail
