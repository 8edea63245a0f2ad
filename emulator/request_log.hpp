// The log of received requests both listeners keep for assertions, and the control endpoints
// that let tests running the program as a separate process add faults and read the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "emulator/emulator.hpp"
#include "emulator/http_server.hpp"
#include "emulator/http_types.hpp"

namespace qoz::emulator {

class RequestLog {
 public:
  // Requests to the control endpoints ("/__emulator/…") are not kept.
  void record(const Request& req, const Response& resp, const ExchangeSummary& summary);
  std::vector<RequestRecord> snapshot() const;
  void clear();
  // Parks the calling thread until `done` holds for the records kept, checked now and after each
  // new record; false if `limit` of real time passes first.
  bool wait_until(const std::function<bool(const std::vector<RequestRecord>&)>& done,
                  std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RequestRecord> records_;
};

// Adds the rule `doc` describes, or replaces the script with {"script": [rules…]}. Throws on a
// value of the wrong type; the caller answers that as a malformed rule.
void install_faults(Faults& faults, const boost::json::object& doc);
// The log as the control endpoint answers it: a JSON array of the records.
std::string request_log_json(const std::vector<RequestRecord>& records);

}  // namespace qoz::emulator
