// The conversion of an append or modify call's write fields into those of a whole-object put.
#pragma once

#include "sdk/qoz/object/inputs.hpp"

namespace qoz::sdk {

// The request fields of an append or modify call as those of a whole-object put: the HTTP
// metadata, ACL, storage-class, user-metadata, traffic-limit, object-expiry and notification
// fields carry over; the append conditions and the offset do not.
PutObjectBasicInput to_put_object_basic_input(const AppendObjectBasicInput& append);

}  // namespace qoz::sdk
