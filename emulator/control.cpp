// The control endpoints of the program, for tests that run it as a separate process:
//   POST   /__emulator/faults    one fault rule as JSON, or {"script": [rules…]}
//   DELETE /__emulator/faults    drops every rule
//   GET    /__emulator/requests  the request log as JSON
//   DELETE /__emulator/requests  empties the log
#include <boost/json.hpp>

#include "emulator/service.hpp"

namespace qoz::emulator {
namespace json = boost::json;

Response Service::control(Request& req, BodyReader& body) {
  Response resp;
  resp.set("Content-Type", "application/json");
  if (req.path == "/__emulator/faults" && req.method == "DELETE") {
    faults_.clear();
    resp.status = 204;
    return resp;
  }
  if (req.path == "/__emulator/faults" && req.method == "POST") {
    auto text = receive_small(req, body, 1 << 20);
    if (!text) return error_response(req, text.error());
    try {
      install_faults(faults_, json::parse(*text).as_object());
    } catch (const std::exception& e) {
      return error_response(req, errors::malformed_body(std::string("malformed fault rule: ") + e.what()));
    }
    resp.body = json::serialize(json::object{{"pending", faults_.pending()}});
    return resp;
  }
  if (req.path == "/__emulator/requests" && req.method == "DELETE") {
    clear_requests();
    resp.status = 204;
    return resp;
  }
  if (req.path == "/__emulator/requests" && req.method == "GET") {
    resp.body = request_log_json(requests());
    return resp;
  }
  return error_response(req, errors::method_not_allowed("unknown control request"));
}

}  // namespace qoz::emulator
