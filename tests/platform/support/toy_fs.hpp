// A small in-memory file system behind the host's callback table, for the platform tests: it
// answers the callbacks the way a real one does (paths with "\", security descriptors from
// (uid, gid, mode), reparse data for links, markers in ReadDirectory) and records every callback
// by name with its interesting arguments.
//
// Read and Write can be answered later: with `async_io` set they return STATUS_PENDING and a
// worker thread of the toy sends the answer through FspFileSystemSendResponse. With `hold_io`
// also set the worker keeps them until release_held_io(), so a test can see a request pending.
// With `read_pieces` also set, a read is answered through FspFileSystemSendReadResponse: pieces
// of that many bytes of the toy's own, running on to the end of the file (past what was asked
// for), while the request's buffer gets only filler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsp/file_system.hpp"

namespace qoz::platform::fsp::testing {

struct ToyNode {
  bool directory = false;
  bool link = false;
  std::vector<std::byte> data;
  std::vector<std::byte> reparse;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0644;  // permission bits
  std::uint32_t attributes = 0;  // extra attributes (read-only)
  std::uint64_t index = 0;
  std::uint64_t atime = 0;
  std::uint64_t mtime = 0;
  std::uint64_t ctime = 0;
  std::map<std::u16string, std::shared_ptr<ToyNode>> children;
};

struct ToyHandle {
  std::shared_ptr<ToyNode> node;
  UINT32 access = 0;
};

class ToyFs {
 public:
  ToyFs();
  ~ToyFs();
  ToyFs(const ToyFs&) = delete;
  ToyFs& operator=(const ToyFs&) = delete;

  const FSP_FILE_SYSTEM_INTERFACE* interface_table() const { return &table_; }
  // Makes the file system object with this toy as its user context.
  FSP_FILE_SYSTEM* create(bool read_only = false);

  // Recorded callbacks, in order ("Open \a", "Cleanup \a 0x1", …), and a reset.
  std::vector<std::string> calls() const;
  std::vector<std::string> take_calls();
  void clear_calls();

  // Knobs.
  std::atomic<bool> async_io{false};
  std::atomic<bool> hold_io{false};
  std::atomic<std::size_t> read_pieces{0};
  // Set by tests while the host's threads answer requests: atomic.
  std::atomic<NTSTATUS> delete_status{STATUS_SUCCESS};    // Cleanup with the delete flag answers this
  std::atomic<NTSTATUS> volume_status{STATUS_SUCCESS};    // GetVolumeInfo answers this
  std::atomic<bool> volume_throws{false};      // GetVolumeInfo throws a value that is no std::exception
  std::atomic<NTSTATUS> security_status{STATUS_SUCCESS};  // SetSecurity answers this
  std::atomic<NTSTATUS> flush_status{STATUS_SUCCESS};     // Flush answers this
  std::atomic<NTSTATUS> can_delete_status{STATUS_SUCCESS};  // CanDelete answers this
  std::atomic<NTSTATUS> reparse_status{STATUS_SUCCESS};     // SetReparsePoint answers this
  // Create refuses a name that exists whatever the disposition, as the mount's file system does.
  std::atomic<bool> create_only_new{false};
  // Close calls `f` with the handle's node, under the toy's lock (a file system settling what
  // the file holds as a handle goes); empty for none.
  void set_on_close(std::function<void(ToyNode&)> f);
  std::size_t max_entries_per_listing = 0;     // 0: as many as fit
  std::uint64_t total_bytes = 1ULL << 30;

  // Requests the worker holds; waits (bounded) until at least `count` are held.
  bool wait_held_io(std::size_t count, std::chrono::milliseconds limit);
  void release_held_io();
  // Holds requests again after release_held_io.
  void hold_again();
  // Contexts opened and not yet closed.
  int open_contexts() const;
  std::shared_ptr<ToyNode> find(const std::u16string& path) const;
  // Changes the node at `path` under the toy's lock (another client's change, made while the
  // host's threads answer requests); false when there is none.
  bool change(const std::u16string& path, const std::function<void(ToyNode&)>& f);

  // Callback bodies (public for the static trampolines).
  struct Impl;

 private:
  friend struct Impl;
  // Callers hold mutex_.
  void record(std::string text);
  void worker();

  FSP_FILE_SYSTEM_INTERFACE table_{};
  FSP_FILE_SYSTEM* fs_ = nullptr;
  mutable std::mutex mutex_;
  std::shared_ptr<ToyNode> root_;
  std::uint64_t next_index_ = 2;
  int open_contexts_ = 0;
  std::vector<std::string> calls_;
  std::function<void(ToyNode&)> on_close_;

  std::mutex io_mutex_;
  std::condition_variable io_cv_;
  std::deque<std::function<void()>> io_queue_;
  bool io_released_ = false;
  bool io_stopping_ = false;
  std::thread io_thread_;
};

}  // namespace qoz::platform::fsp::testing
