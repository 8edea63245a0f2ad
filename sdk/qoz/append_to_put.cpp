#include "sdk/qoz/inputs.hpp"

namespace qoz::sdk {

PutObjectBasicInput to_put_object_basic_input(const AppendObjectBasicInput& a) {
  PutObjectBasicInput p;
  p.bucket = a.bucket;
  p.key = a.key;
  p.http = a.http;
  p.acl = a.acl;
  p.storage = a.storage;
  p.meta = a.meta;
  p.traffic_limit = a.traffic_limit;
  p.object_expires = a.object_expires;
  p.notification_custom_parameters = a.notification_custom_parameters;
  return p;
}

}  // namespace qoz::sdk
