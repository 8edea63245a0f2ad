// The control endpoints of the directory listener, for tests that run the program as a separate
// process (the same shape as the object side's):
//   POST   /__emulator/faults    one fault rule as JSON, or {"script": [rules…]}
//   DELETE /__emulator/faults    drops every rule
//   GET    /__emulator/requests  the request log as JSON
//   DELETE /__emulator/requests  empties the log
#include <boost/json.hpp>

#include "emulator/jov/jov_service.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

Response JovService::control(Request& req, BodyReader& body, const std::string& request_id) {
  if (req.path == "/__emulator/faults" && req.method == "DELETE") {
    faults_.clear();
    Response resp;
    resp.status = 204;
    return resp;
  }
  if (req.path == "/__emulator/faults" && req.method == "POST") {
    auto doc = receive_json(req, body);
    if (!doc) return error_response(req, doc.error(), request_id);
    try {
      install_faults(faults_, *doc);
    } catch (const std::exception& e) {
      return error_response(req, err::invalid_argument(std::string("malformed fault rule: ") + e.what()), request_id);
    }
    return json_response(200, json::object{{"pending", faults_.pending()}});
  }
  if (req.path == "/__emulator/requests" && req.method == "DELETE") {
    clear_requests();
    Response resp;
    resp.status = 204;
    return resp;
  }
  if (req.path == "/__emulator/requests" && req.method == "GET") {
    Response resp;
    resp.set("Content-Type", "application/json");
    resp.body = request_log_json(requests());
    return resp;
  }
  return error_response(req, err::method_not_allowed("unknown control request"), request_id);
}

}  // namespace qoz::emulator::jov
