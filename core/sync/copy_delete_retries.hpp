// Deletes of hidden copies that failed at their file's last close, retried until they succeed.
//
// The last release of a file removed while open deletes the file's hidden copy (deferred_delete
// .hpp), retrying a few times inline. When the service fails beyond those retries, the copy would
// stay on the service until a later start's sweep, which removes only copies older than a day.
// Instead the delete is remembered here: a background task owned by the mounted file system
// retries every owed delete with a doubling back-off (kCopyDeleteRetryFirst up to
// kCopyDeleteRetryMax) for as long as the mount runs, and the unmount makes kCopyDeleteUnmountRounds
// more attempts for each delete still owed, logging and counting the copies it leaves behind.
//
// An attempt deletes the copy on the condition of its etag; a missing copy counts as deleted. A
// hidden key belongs to one inode of this process, so when the etag no longer matches (the file's
// last writes were committed to the copy after the delete was owed), the copy's current etag is
// read and tried again at once.
//
// State: the owed deletes, under one mutex held only inside a call; a Notify wakes the task when a
// delete is added. A delete leaves the list only once it succeeded, so an attempt cut short (the
// background task aborted at unmount mid-request) leaves it owed for the unmount's own attempts.
// Memory: one entry per owed delete (key and etag); keys are unique, a key added twice keeps its
// latest etag.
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
inline constexpr int kCopyDeleteUnmountRounds = 3;

class CopyDeleteRetries {
 public:
  struct Owed {
    std::string key;
    std::string etag;
  };

  void add(std::string key, std::string etag);
  // Every owed delete, in key order; they stay owed until settled.
  std::vector<Owed> snapshot() const;
  // The delete of `owed` succeeded: it leaves the list unless the key was added again meanwhile
  // with another etag (that newer copy is still owed).
  void settle(const Owed& owed);
  // The copy was rewritten: the owed delete takes `etag`, unless the key was added again meanwhile.
  void retarget(const Owed& owed, std::string etag);
  std::size_t pending() const;
  base::Notify& added() { return added_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> owed_;  // key -> etag
  base::Notify added_;
};

// One attempt for every owed delete of `d`. Returns how many are still owed.
boost::asio::awaitable<std::size_t> retry_copy_deletes_once(FuseDispatcher d);

// The background task of the mounted file system (see above); runs until aborted.
base::JoinHandle<void> spawn_copy_delete_retries(const FuseDispatcher& d);

// At unmount, with the background task stopped: a few more rounds of attempts (a copy found
// rewritten is tried again at once with its new etag). Answers what is still owed afterwards.
std::vector<CopyDeleteRetries::Owed> finish_copy_deletes_at_unmount(FuseDispatcher d);

}  // namespace qoz::fs
