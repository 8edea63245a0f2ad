#include "core/handle_table/file_handle_table.hpp"

#include <algorithm>

#include <tbb/concurrent_hash_map.h>

namespace qoz::fs {

struct FileHandleTable::Maps {
  tbb::concurrent_hash_map<std::uint64_t, HandleRecordRef> handles;
  tbb::concurrent_hash_map<std::uint64_t, std::vector<std::uint64_t>> inode_handles;
};

std::string HandleRecord::key() const {
  if (resource.key) return resource.key->get();
  if (resource.session) return resource.session->entity()->key();
  if (resource.directory) return resource.directory->key;
  return {};
}

std::shared_ptr<bridge::ReadStream> HandleRecord::read_stream() const {
  std::lock_guard lock(read_stream_mutex_);
  return resource.read_stream;
}

std::shared_ptr<bridge::ReadStream> HandleRecord::exchange_read_stream(std::shared_ptr<bridge::ReadStream> stream,
                                                                       std::string key) {
  std::lock_guard lock(read_stream_mutex_);
  resource.read_stream_key = std::move(key);
  return std::exchange(resource.read_stream, std::move(stream));
}

std::shared_ptr<bridge::ReadStream> HandleRecord::install_read_stream(std::shared_ptr<bridge::ReadStream> stream,
                                                                      std::string key) {
  std::lock_guard lock(read_stream_mutex_);
  if (!resource.read_stream) {
    resource.read_stream = std::move(stream);
    resource.read_stream_key = std::move(key);
  }
  return resource.read_stream;
}

bool HandleRecord::replace_read_stream_if(const std::shared_ptr<bridge::ReadStream>& expected,
                                          std::shared_ptr<bridge::ReadStream> stream, std::string key) {
  std::lock_guard lock(read_stream_mutex_);
  if (resource.read_stream != expected) return false;
  resource.read_stream = std::move(stream);
  resource.read_stream_key = std::move(key);
  return true;
}

std::optional<std::shared_ptr<bridge::ReadStream>> HandleRecord::replace_read_stream_on_key(
    std::string_view old_key, std::shared_ptr<bridge::ReadStream> stream, std::string key) {
  std::lock_guard lock(read_stream_mutex_);
  if (!resource.read_stream) return std::shared_ptr<bridge::ReadStream>{};
  if (resource.read_stream_key != old_key) return std::nullopt;
  resource.read_stream_key = std::move(key);
  return std::exchange(resource.read_stream, std::move(stream));
}

HandleSlotReservation::~HandleSlotReservation() {
  if (table_ && !consumed_) table_->open_count_.fetch_sub(1);
}

std::shared_ptr<FileHandleTable> FileHandleTable::create(std::uint32_t limit) {
  return std::shared_ptr<FileHandleTable>(new FileHandleTable(limit));
}

FileHandleTable::FileHandleTable(std::uint32_t limit) : maps_(std::make_unique<Maps>()), limit_(limit) {}
FileHandleTable::~FileHandleTable() = default;

std::expected<HandleSlotReservation, std::int32_t> FileHandleTable::try_reserve_handle_slot() {
  if (closed()) return std::unexpected(err::eintr);
  std::uint64_t count = open_count_.load();
  do {
    if (limit_ != 0 && count >= limit_) return std::unexpected(err::emfile);
  } while (!open_count_.compare_exchange_weak(count, count + 1));
  HandleSlotReservation reservation(shared_from_this());
  if (closed()) return std::unexpected(err::eintr);  // the reservation gives the slot back
  return reservation;
}

std::uint64_t FileHandleTable::register_handle(HandleRecordRef record) {
  const std::uint64_t fh = next_handle_.fetch_add(1);
  const std::uint64_t ino = record->ino;
  maps_->handles.insert({fh, std::move(record)});
  decltype(maps_->inode_handles)::accessor acc;
  maps_->inode_handles.insert(acc, ino);
  acc->second.push_back(fh);
  return fh;
}

std::uint64_t insert_handle(HandleSlotReservation reservation, HandleRecordRef record) {
  const std::uint64_t fh = reservation.table_->register_handle(std::move(record));
  reservation.consumed_ = true;
  return fh;
}

HandleRecordRef FileHandleTable::remove_handle(std::uint64_t fh) {
  HandleRecordRef record;
  {
    decltype(maps_->handles)::accessor acc;
    if (!maps_->handles.find(acc, fh)) return nullptr;
    record = std::move(acc->second);
    maps_->handles.erase(acc);
  }
  remove_handle_owner(record->ino, fh);
  open_count_.fetch_sub(1);
  return record;
}

void FileHandleTable::remove_handle_owner(std::uint64_t ino, std::uint64_t fh) {
  decltype(maps_->inode_handles)::accessor acc;
  if (!maps_->inode_handles.find(acc, ino)) return;
  std::erase(acc->second, fh);
  if (acc->second.empty()) maps_->inode_handles.erase(acc);
}

HandleRecordRef FileHandleTable::lookup_handle(std::uint64_t fh) const {
  decltype(maps_->handles)::const_accessor acc;
  if (!maps_->handles.find(acc, fh)) return nullptr;
  return acc->second;
}

HandleRecordRef FileHandleTable::exchange_record(std::uint64_t fh, HandleRecordRef record,
                                                 const std::function<bool(const HandleRecord&)>& replace) {
  decltype(maps_->handles)::accessor acc;
  if (!maps_->handles.find(acc, fh)) return nullptr;
  if (replace && !replace(*acc->second)) return nullptr;
  std::swap(acc->second, record);
  return record;
}

bool FileHandleTable::handle_belongs_to(std::uint64_t fh, std::uint64_t ino) const {
  auto record = lookup_handle(fh);
  return record && record->ino == ino;
}

std::vector<std::uint64_t> FileHandleTable::all_handles() const {
  std::vector<std::uint64_t> out;
  for (const auto& [fh, record] : maps_->handles) out.push_back(fh);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint64_t> FileHandleTable::handles_for_inode(std::uint64_t ino) const {
  decltype(maps_->inode_handles)::const_accessor acc;
  if (!maps_->inode_handles.find(acc, ino)) return {};
  return acc->second;
}

std::uint64_t FileHandleTable::open_handle_count(std::uint64_t ino) const {
  return handles_for_inode(ino).size();
}

template <class Pred>
bool FileHandleTable::any_member(std::uint64_t ino, Pred pred) const {
  for (std::uint64_t fh : handles_for_inode(ino)) {
    if (auto record = lookup_handle(fh); record && pred(*record)) return true;
  }
  return false;
}

bool FileHandleTable::inode_has_writer_handle(std::uint64_t ino) const {
  return any_member(ino, [](const HandleRecord& r) {
    return r.resource.kind == HandleKind::SeqWrite || r.resource.kind == HandleKind::RandomWrite;
  });
}

bool FileHandleTable::inode_has_seq_write_handle(std::uint64_t ino) const {
  return any_member(ino, [](const HandleRecord& r) { return r.resource.kind == HandleKind::SeqWrite; });
}

bool FileHandleTable::inode_has_dirty_writer(std::uint64_t ino) const {
  return any_member(ino, [](const HandleRecord& r) {
    const bool writer =
        r.resource.kind == HandleKind::SeqWrite || r.resource.kind == HandleKind::RandomWrite;
    return writer && r.flushed_generation.load() < r.write_generation.load();
  });
}

bool FileHandleTable::inode_has_non_directory_handle(std::uint64_t ino) const {
  return any_member(ino, [](const HandleRecord& r) { return r.resource.kind != HandleKind::Directory; });
}

std::vector<std::uint64_t> FileHandleTable::reader_handles_of_inode(std::uint64_t ino) const {
  std::vector<std::uint64_t> out;
  for (std::uint64_t fh : handles_for_inode(ino)) {
    auto record = lookup_handle(fh);
    if (record && (record->resource.kind == HandleKind::Reader ||
                   record->resource.kind == HandleKind::ReaderSecondary)) {
      out.push_back(fh);
    }
  }
  return out;
}

void FileHandleTable::revoke_inode_handles(std::uint64_t ino) {
  for (std::uint64_t fh : handles_for_inode(ino)) {
    auto record = lookup_handle(fh);
    if (!record) continue;
    const HandleKind kind = record->resource.kind;
    if ((kind == HandleKind::RandomWrite || kind == HandleKind::SessionReader) && record->resource.session) {
      // Marked as the last release marks it (abort, stopped): no later open, metadata change or
      // unlink takes it for a live session. not_writable tells its readers that the stream is no
      // longer the file's content.
      auto& entity = *record->resource.session->entity();
      std::lock_guard lock(entity.mutex);
      entity.counters.abort = true;
      entity.counters.stopped = true;
      entity.counters.not_writable = true;
    }
    if (kind == HandleKind::SeqWrite || kind == HandleKind::RandomWrite) record->revoked.store(true);
  }
}

void FileHandleTable::clear_inode_handles_flag(std::uint64_t ino) {
  for (std::uint64_t fh : handles_for_inode(ino)) {
    if (auto record = lookup_handle(fh)) record->dirty.store(false);
  }
}

}  // namespace qoz::fs
