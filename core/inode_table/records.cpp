#include "core/inode_table/records.hpp"

#include "base/mutex.hpp"

namespace qoz::fs {

std::uint32_t kind_type_bits(std::uint8_t k) noexcept {
  static constexpr std::uint32_t bits[] = {0100000, 0040000, 0120000, 0010000,
                                           0020000, 0060000, 0140000};
  return k < 7 ? bits[k] : 0;
}

InodeState new_inode_state(const AttrSnapshot& observation) {
  InodeState state;
  state.crc64 = observation.crc64;
  state.etag = observation.etag;
  state.refreshed = observation.refreshed;
  state.size = observation.size;
  state.mtime = observation.mtime;
  state.local = std::make_shared<const LocalAttrRecord>();
  auto remote = std::make_shared<RemoteAttrRecord>();
  remote->observed_at = base::steady_now();
  state.remote = std::move(remote);
  state.size_floor = observation.size;
  state.write_size = observation.size;
  return state;
}

Inode::Inode(std::uint64_t ino, InodeLocation location, std::uint8_t kind, AttrSnapshot observation)
    : state(new_inode_state(observation)),
      write_mutex(std::make_shared<base::Mutex>()),
      ino_(ino),
      kind_(kind),
      location_(std::make_shared<const InodeLocation>(std::move(location))) {
  const bool non_empty = observation.size != 0 || (observation.etag && !observation.etag->empty());
  content_state.store(non_empty ? content::settled : content::unknown);
}

Inode::~Inode() = default;

bool Inode::cleanup_pending() const {
  const auto record = unlink_record.get();
  return record && record->kind == 2 && !internal_copy.is_set();
}

void Inode::fill_unlink_record(std::uint8_t record_kind) {
  if (unlink_record.set(std::make_shared<const UnlinkRecord>(UnlinkRecord{record_kind}))) {
    unlink_mark.store(1);
    // A retired key or name, or a move to an internal copy that has not happened yet, also detaches.
    if (record_kind == 3 || record_kind == unlink_kind::retired_provisional ||
        (record_kind == 2 && !internal_copy.is_set())) {
      detach_mark.store(1);
    }
  } else {
    detach_mark.store(1);
  }
}

}  // namespace qoz::fs
