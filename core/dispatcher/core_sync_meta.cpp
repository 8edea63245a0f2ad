// The metadata persistence seam as flush and release see it (kept apart from core_sync.cpp, which
// includes the persistence steps themselves).
#include "core/dispatcher/core_sync.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/lookup_seams.hpp"

namespace qoz::fs {

bool meta_persistence_installed(const FuseDispatcher& d) {
  return d.lookup_seams && d.lookup_seams->persist_user_meta_cache;
}

}  // namespace qoz::fs
