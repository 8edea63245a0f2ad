// Open handles for the core's tests: a reader bound to an inode's key, and a random-write handle
// whose write entity holds a fake random read-write stream, registered as open and create do.
#pragma once

#include <memory>
#include <utility>

#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/write_session.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs::testing {

inline std::uint64_t register_open(const FuseDispatcher& d, std::uint64_t ino, HandleRecordRef record) {
  record->ino = ino;
  d.inode_table->find_inode(ino)->open_count.fetch_add(1);
  return insert_handle(d.handle_table->try_reserve_handle_slot().value(), std::move(record));
}

inline std::pair<std::uint64_t, HandleRecordRef> open_reader(const FuseDispatcher& d, std::uint64_t ino) {
  auto record = std::make_shared<HandleRecord>();
  record->resource.kind = HandleKind::Reader;
  record->resource.key = std::make_shared<KeyCell>(*d.inode_table->find_inode(ino)->current_key());
  const auto fh = register_open(d, ino, record);
  return {fh, record};
}

struct OpenWriter {
  std::uint64_t fh = 0;
  HandleRecordRef record;
  WriteEntityRef entity;
  std::shared_ptr<FakeRwStream> stream;
};

inline OpenWriter open_writer(const FuseDispatcher& d, std::uint64_t ino) {
  OpenWriter w;
  w.stream = std::make_shared<FakeRwStream>();
  auto inode = d.inode_table->find_inode(ino);
  auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  w.entity = InodeWriteEntity::create(inode->current_key(), w.stream, registry, d.bridge->runtime());
  register_write_entity(*inode, w.entity);
  w.record = std::make_shared<HandleRecord>();
  w.record->resource.kind = HandleKind::RandomWrite;
  w.record->resource.session = attach_write_session(w.entity, true).value();
  w.fh = register_open(d, ino, w.record);
  return w;
}

}  // namespace qoz::fs::testing
