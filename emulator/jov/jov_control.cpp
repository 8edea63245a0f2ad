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

namespace {

// Throws on a value of the wrong type; the caller answers that as a malformed rule.
FaultRule rule_from_json(const json::object& o) {
  FaultRule r;
  auto text = [&](std::string_view name) {
    const auto* v = o.if_contains(name);
    return v ? std::string(v->as_string()) : std::string{};
  };
  r.method = text("method");
  r.operation = text("operation");
  r.bucket = text("bucket");
  r.key_regex = text("key_regex");
  if (const auto* v = o.if_contains("count")) r.count = static_cast<int>(v->to_number<std::int64_t>());
  if (const auto* v = o.if_contains("delay_ms")) r.delay = std::chrono::milliseconds(v->to_number<std::int64_t>());
  if (const auto* v = o.if_contains("drop_connection")) r.drop_connection = v->as_bool();
  if (const auto* v = o.if_contains("status")) r.status = static_cast<int>(v->to_number<std::int64_t>());
  if (const auto* v = o.if_contains("headers")) {
    for (const auto& [n, val] : v->as_object()) r.headers.emplace_back(std::string(n), std::string(val.as_string()));
  }
  if (const auto* v = o.if_contains("body")) r.body = std::string(v->as_string());
  r.error_code = text("error_code");
  if (const auto* v = o.if_contains("truncate_body_at")) r.truncate_body_at = v->to_number<std::uint64_t>();
  if (const auto* v = o.if_contains("wrong_crc64")) r.wrong_crc64 = v->as_bool();
  if (const auto* v = o.if_contains("corrupt_body")) r.corrupt_body = v->as_bool();
  return r;
}

}  // namespace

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
      if (const auto* script = doc->if_contains("script")) {
        std::vector<FaultRule> rules;
        for (const auto& item : script->as_array()) rules.push_back(rule_from_json(item.as_object()));
        faults_.script(std::move(rules));
      } else {
        faults_.add(rule_from_json(*doc));
      }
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
    json::array out;
    for (const auto& r : requests()) {
      json::object headers;
      for (const auto& [n, v] : r.headers) headers[n] = v;
      out.push_back(json::object{{"method", r.method},         {"target", r.target},
                                 {"host", r.host},             {"operation", r.operation},
                                 {"bucket", r.bucket},         {"key", r.key},
                                 {"status", r.status},         {"body_length", r.body_length},
                                 {"body_crc64", std::to_string(r.body_crc64)}, {"headers", std::move(headers)}});
    }
    Response resp;
    resp.set("Content-Type", "application/json");
    resp.body = json::serialize(out);
    return resp;
  }
  return error_response(req, err::method_not_allowed("unknown control request"), request_id);
}

}  // namespace qoz::emulator::jov
