#include "emulator/request_log.hpp"

#include <boost/json.hpp>

namespace qoz::emulator {
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxLoggedRequests = 100000;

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
  r.error_ec = text("error_ec");
  if (const auto* v = o.if_contains("truncate_body_at")) r.truncate_body_at = v->to_number<std::uint64_t>();
  if (const auto* v = o.if_contains("repeat_headers")) r.repeat_headers = v->as_bool();
  if (const auto* v = o.if_contains("wrong_crc64")) r.wrong_crc64 = v->as_bool();
  if (const auto* v = o.if_contains("drop_after_run")) r.drop_after_run = v->as_bool();
  if (const auto* v = o.if_contains("corrupt_body")) r.corrupt_body = v->as_bool();
  return r;
}

}  // namespace

void RequestLog::record(const Request& req, const Response& resp, const ExchangeSummary& summary) {
  if (req.path.starts_with("/__emulator/")) return;
  RequestRecord rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.host = req.host;
  rec.peer = req.peer;
  rec.headers = req.headers;
  rec.body_length = summary.body_length;
  rec.body_crc64 = summary.body_crc64;
  rec.operation = req.operation;
  rec.bucket = req.bucket;
  rec.key = req.key;
  rec.status = summary.answered ? resp.status : 0;
  std::lock_guard lock(mutex_);
  // A bounded log: long benchmark runs keep the most recent requests.
  if (records_.size() >= kMaxLoggedRequests) {
    records_.erase(records_.begin(), records_.begin() + kMaxLoggedRequests / 10);
  }
  records_.push_back(std::move(rec));
  recorded_.notify_all();
}

std::vector<RequestRecord> RequestLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool RequestLog::wait_until(const std::function<bool(const std::vector<RequestRecord>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, limit, [&] { return done(records_); });
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void install_faults(Faults& faults, const json::object& doc) {
  if (const auto* script = doc.if_contains("script")) {
    std::vector<FaultRule> rules;
    for (const auto& item : script->as_array()) rules.push_back(rule_from_json(item.as_object()));
    faults.script(std::move(rules));
  } else {
    faults.add(rule_from_json(doc));
  }
}

std::string request_log_json(const std::vector<RequestRecord>& records) {
  json::array out;
  for (const auto& r : records) {
    json::object headers;
    for (const auto& [n, v] : r.headers) headers[n] = v;
    out.push_back(json::object{{"method", r.method},         {"target", r.target},
                               {"host", r.host},             {"operation", r.operation},
                               {"bucket", r.bucket},         {"key", r.key},
                               {"status", r.status},         {"body_length", r.body_length},
                               {"body_crc64", std::to_string(r.body_crc64)}, {"headers", std::move(headers)}});
  }
  return json::serialize(out);
}

}  // namespace qoz::emulator
