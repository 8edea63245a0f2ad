// Starting a listener for one of the emulator's services (only the emulators' start-up includes it).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "emulator/http_server.hpp"

namespace qoz::emulator {

// Serves `service` (handle, completed, set_server) on `address`:`port` and tells it its server.
template <class ServiceT>
std::expected<std::unique_ptr<HttpServer>, std::string> start_listener(ServiceT& service, const std::string& address,
                                                                       std::uint16_t port, bool record_requests,
                                                                       std::string_view log_target) {
  auto* s = &service;
  auto server = HttpServer::start(
      address, port, [s](Request& req, BodyReader& body) { return s->handle(req, body); },
      [s](const Request& req, const Response& resp, const ExchangeSummary& sum) { s->completed(req, resp, sum); },
      record_requests);
  if (!server) return server;
  s->set_server(server->get());
  QLOG(info, log_target, "listening", base::log::kv("address", address), base::log::kv("port", (*server)->port()));
  return server;
}

// "http://ADDRESS:PORT", with an IPv6 address in brackets.
std::string listener_url(const std::string& address, std::uint16_t port);

}  // namespace qoz::emulator
