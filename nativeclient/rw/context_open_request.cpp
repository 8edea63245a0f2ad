// The rules of an open request of RandomWriteStreamContext: which request options and starting
// attributes a stream gets, and whether a live stream can serve a request or a new one must replace it.
#include "nativeclient/rw/random_write_stream_context.hpp"

namespace qoz::nc::rw {

bool needs_new_stream(const OpenMode& request, const std::optional<ObjectBase>& live_base, bool live_new_object,
                      bool remote_write_policy) {
  if (!request.base) return !live_base && live_new_object != request.fresh;
  if (!remote_write_policy) return false;
  const ObjectBase& wanted = *request.base;
  const bool wanted_empty = wanted.etag.empty() && wanted.size == 0;
  if (!live_base) return !wanted_empty;
  return wanted_empty || wanted.etag != live_base->etag || wanted.size != live_base->size;
}

MergedOpenOptions merge_open_options(const UploadOptions& upload, const std::optional<UniMetaParameters>& default_attrs,
                                     const OpenMode& mode) {
  MergedOpenOptions out{upload, default_attrs};
  const bool existing = mode.base.has_value();
  if (existing || mode.canned_acl) out.upload.canned_acl = mode.canned_acl;
  if (existing || (mode.attributes && !mode.attributes->content_type.empty())) out.upload.content_type.reset();
  // An open that names no attributes merges an empty record: of the defaults only the content type
  // of a new object and the metadata directive remain.
  const UniMetaParameters request = mode.attributes.value_or(UniMetaParameters{});
  UniMetaParameters merged = default_attrs.value_or(UniMetaParameters{});
  merged.cache_control = request.cache_control;
  merged.content_disposition = request.content_disposition;
  merged.content_encoding = request.content_encoding;
  merged.content_language = request.content_language;
  merged.meta = request.meta;
  merged.expires = request.expires;
  if (existing || !request.content_type.empty()) merged.content_type = request.content_type;
  // A record that names nothing stays none: the stream then writes no attributes of its own, and a
  // copy of the object keeps the object's (a back end that cannot copy with a record still copies).
  const bool names_nothing = merged.cache_control.empty() && merged.content_disposition.empty() &&
                             merged.content_encoding.empty() && merged.content_language.empty() &&
                             merged.content_type.empty() && merged.meta.empty() && !merged.expires &&
                             !merged.metadata_directive;
  if (names_nothing && !mode.attributes) {
    out.attrs.reset();
  } else {
    out.attrs = std::move(merged);
  }
  return out;
}

}  // namespace qoz::nc::rw
