// Injected faults: the answer a fault rule stands in for, and the damage it does to a real answer.
#include "emulator/jov/jov_service.hpp"

#include <boost/json.hpp>

namespace qoz::emulator::jov {
namespace json = boost::json;

Response JovService::fault_response(const Request& req, const FaultRule& rule, const std::string& request_id) const {
  if (rule.status >= 300 && !rule.body) {
    return error_response(req, JovError{rule.status, rule.error_code.empty() ? "InjectedFault" : rule.error_code,
                                        "injected fault"},
                          request_id);
  }
  Response resp;
  resp.status = rule.status;
  if (rule.body) resp.body = *rule.body;
  if (req.method == "HEAD") {
    resp.head = true;
    resp.declared_length = resp.body.size();
    resp.body.clear();
  }
  return resp;
}

void JovService::damage(Response& resp, const FaultRule& rule) const {
  damage_answer(resp, rule, "x-jov-file-hash-crc64-ecma");
  if (rule.wrong_crc64 && !resp.blob && !resp.body.empty()) {
    boost::system::error_code ec;
    auto doc = json::parse(resp.body, ec);
    if (!ec && doc.is_object()) {
      if (auto* crc = doc.as_object().if_contains("HashCrc64Ecma"); crc && crc->is_uint64()) {
        *crc = crc->as_uint64() ^ 0x1;
      } else if (crc && crc->is_int64()) {
        *crc = static_cast<std::uint64_t>(crc->as_int64()) ^ 0x1;
      }
      resp.body = json::serialize(doc);
    }
  }
}

}  // namespace qoz::emulator::jov
