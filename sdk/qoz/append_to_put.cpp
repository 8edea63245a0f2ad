#include "sdk/qoz/inputs.hpp"

namespace qoz::sdk {

PutObjectBasicInput to_put_object_basic_input(const AppendObjectBasicInput& a) {
  PutObjectBasicInput p;
  p.bucket = a.bucket;
  p.key = a.key;
  p.content_length = a.content_length;
  p.cache_control = a.cache_control;
  p.content_disposition = a.content_disposition;
  p.content_encoding = a.content_encoding;
  p.content_language = a.content_language;
  p.content_type = a.content_type;
  p.expires = a.expires;
  p.acl = a.acl;
  p.grant_full_control = a.grant_full_control;
  p.grant_read = a.grant_read;
  p.grant_read_acp = a.grant_read_acp;
  p.grant_write = a.grant_write;
  p.grant_write_acp = a.grant_write_acp;
  p.storage_class = a.storage_class;
  p.website_redirect_location = a.website_redirect_location;
  p.meta = a.meta;
  p.traffic_limit = a.traffic_limit;
  p.object_expires = a.object_expires;
  p.notification_custom_parameters = a.notification_custom_parameters;
  return p;
}

}  // namespace qoz::sdk
