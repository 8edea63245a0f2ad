// Deletes of hidden copies that failed at their file's last close, retried until they succeed.
//
// The last release of a file removed while open deletes the file's hidden copy (deferred_delete
// .hpp), retrying a few times inline. When the service fails beyond those retries, the copy would
// stay on the service until a later start's sweep, which removes only copies older than a day.
// Instead the delete is remembered here: a background task owned by the mounted file system
// retries every owed delete with a doubling back-off (kCopyDeleteRetryFirst up to
// kCopyDeleteRetryMax) for as long as the mount runs, and the unmount makes one last attempt for
// each delete still owed, logging and counting the copies it leaves behind.
//
// An attempt deletes the copy on the condition of its etag; a missing copy counts as deleted. A
// hidden key belongs to one inode of this process, so when the etag no longer matches (the file's
// last writes were committed to the copy after the delete was owed), the copy's current etag is
// read and the next attempt uses it.
//
// State: the owed deletes, under one mutex held only inside a call; a Notify wakes the task when a
// delete is added. Memory: one entry per owed delete (key and etag); keys are unique, a key added
// twice keeps its latest etag.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/task.hpp"

namespace qoz::fs {

struct FuseDispatcher;

inline constexpr auto kCopyDeleteRetryFirst = std::chrono::seconds(1);
inline constexpr auto kCopyDeleteRetryMax = std::chrono::seconds(60);

class CopyDeleteRetries {
 public:
  struct Owed {
    std::string key;
    std::string etag;
  };

  void add(std::string key, std::string etag);
  // Every owed delete, in key order; they leave the list (put back what is still owed).
  std::vector<Owed> take_all();
  // Back after a failed attempt, unless the key was added again meanwhile (that etag is newer).
  void put_back(Owed owed);
  std::size_t pending() const;
  base::Notify& added() { return added_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> owed_;  // key -> etag
  base::Notify added_;
};

// One attempt for every owed delete of `d`; what is still owed afterwards goes back to the list.
// Returns how many are still owed.
boost::asio::awaitable<std::size_t> retry_copy_deletes_once(FuseDispatcher d);

// The background task of the mounted file system (see above); runs until aborted.
base::JoinHandle<void> spawn_copy_delete_retries(const FuseDispatcher& d);

}  // namespace qoz::fs
