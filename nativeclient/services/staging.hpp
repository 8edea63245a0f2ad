// Local staging of part data: per-object staging directories and the local storage of one part of
// a random read-write stream.
//
// Names never contain key text: an object's directory is "{root}/{h[0..2]}/{h[2..64]}" with h the
// lower-case hex SHA-256 of the bucket's bytes followed by the key's bytes; its files are
// "{dir}/{number}_{offset}_{uuid-v7}.temp". Files are created private to the user (0600). Folder
// and file creation run on the blocking pool, never on a runtime worker.
//
// A part file comes with its writer slot (entered in the file-slot LRU) and a reader pool of at most
// 2 readers. Making one never deletes anything; the part's removal does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/file_slot.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

std::string staging_dir_path(std::string_view root, std::string_view bucket, std::string_view key);
// "{dir}/{number}_{offset}_{uuid-v7}.temp"
std::string staging_file_path(std::string_view dir, std::int64_t number, std::int64_t offset);

// Creates the object's staging directory (and its parents); answers its path or a client error
// with the system's text.
boost::asio::awaitable<UniResult<std::string>> create_staging_dir(boost::asio::any_io_executor blocking,
                                                                  std::string root, std::string bucket,
                                                                  std::string key);

struct FileStorage {
  std::string path;
  std::shared_ptr<FileSlot> writer;
  std::shared_ptr<LocalReaderPool> readers;
};

// What create_part_file_in reads of its random read-write stream.
struct PartFileContext {
  std::string bucket;
  std::string key;  // read once; a later rename does not move the file
  std::shared_ptr<FileSlotLru> lru;
  std::shared_ptr<MetricsSink> metrics;
  boost::asio::any_io_executor blocking;
};

// The part file, in the object's staging directory `dir` (made when missing): created and
// truncated, its writer slot entered in the file-slot LRU at once, so that open part files stay
// within the LRU's bound from their first write. A failed file creation counts
// "qozclient.create.file.failed" {bucket}; a failed folder creation counts nothing.
boost::asio::awaitable<UniResult<FileStorage>> create_part_file_in(const PartFileContext& context, std::string dir,
                                                                   std::int64_t part_number,
                                                                   std::int64_t start_offset);

}  // namespace qoz::nc
