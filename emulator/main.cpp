// qoz-emulator: serves the object-storage API on a local address until SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "emulator/emulator.hpp"
#include "emulator/jov/jov_emulator.hpp"

namespace {

struct ListenAddress {
  std::string address;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};
enum class ListenError { no_port, bad_port };

// "ADDRESS:PORT", the address possibly "[v6]", the port decimal digits up to 65535.
std::expected<ListenAddress, ListenError> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(ListenError::no_port);
  const auto port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return std::unexpected(ListenError::bad_port);
  }
  ListenAddress out{text.substr(0, colon), static_cast<std::uint16_t>(std::stoul(port))};
  if (out.address.size() > 2 && out.address.front() == '[') out.address = out.address.substr(1, out.address.size() - 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qoz-emulator: a local object-storage service for tests and benchmarks"};
  std::string listen = "127.0.0.1:0";
  std::string data_dir, access_key, secret_key, token, region, endpoint_host = "emulator.qoz.test";
  std::vector<std::string> buckets, hns_buckets, custom_domains;
  bool control = false;
  long long skew = 900;
  unsigned long long min_part = 0;
  unsigned long long reserve_mib = 0, reserve_region_mib = 8;
  std::string s3_listen;
  std::string jov_listen, jov_instance, jov_space, jov_refresh_token;
  unsigned long long jov_quota = qoz::emulator::kDefaultJovQuotaBytes;
  app.add_option("--listen", listen, "address:port to listen on (port 0: any free port)");
  app.add_option("--data-dir", data_dir, "keep objects in this folder instead of memory");
  app.add_option("--access-key", access_key, "access key id accepted in signatures");
  app.add_option("--secret-key", secret_key, "secret access key of --access-key");
  app.add_option("--security-token", token, "security token required with the key");
  app.add_option("--region", region, "region expected in credential scopes (default: any)");
  app.add_option("--endpoint-host", endpoint_host, "host name under which buckets are virtual hosts");
  app.add_option("--bucket", buckets, "create this flat bucket at start");
  app.add_option("--hns-bucket", hns_buckets, "create this hierarchical bucket at start");
  app.add_option("--custom-domain", custom_domains, "HOST=BUCKET: a host name that stands for one bucket");
  app.add_option("--max-clock-skew", skew, "seconds a signing time may differ from the clock (0: unchecked)");
  app.add_option("--min-part-size", min_part, "smallest multipart part but the last (0: any)");
  app.add_option("--memory-reserve-mib", reserve_mib,
                 "object memory to fault in at start for the first new objects (at most 4096)")
      ->check(CLI::Range(0ULL, 4096ULL));
  app.add_option("--memory-reserve-region-mib", reserve_region_mib,
                 "size of each reserved region in MiB (default 8, at least 1)")
      ->check(CLI::Range(1ULL, 4096ULL));
  app.add_flag("--enable-control", control, "serve the fault and request-log endpoints under /__emulator/");
  app.add_option("--s3-listen", s3_listen, "address:port of the S3 dialect over the same store (off when not given)");
  app.add_option("--jov-listen", jov_listen, "address:port of the directory service (off when not given)");
  app.add_option("--jov-instance", jov_instance, "directory-service instance created at start");
  app.add_option("--jov-space", jov_space, "space of --jov-instance created at start");
  app.add_option("--jov-quota", jov_quota, "storage quota of --jov-space in bytes (default 1 TiB; 0: unlimited, answered without a quota record)");
  app.add_option("--jov-refresh-token", jov_refresh_token, "refresh token the OAuth endpoint accepts");
  CLI11_PARSE(app, argc, argv);

  qoz::emulator::EmulatorOptions options;
  const auto listen_at = parse_listen(listen);
  if (!listen_at && listen_at.error() == ListenError::no_port) {
    std::cerr << "qoz-emulator: --listen needs ADDRESS:PORT, got " << listen << "\n";
    return 1;
  }
  if (!listen_at) {
    std::cerr << "qoz-emulator: invalid port in --listen " << listen << "\n";
    return 1;
  }
  options.listen_address = listen_at->address;
  options.port = listen_at->port;
  if (access_key.empty() != secret_key.empty()) {
    std::cerr << "qoz-emulator: --access-key and --secret-key go together\n";
    return 1;
  }
  if (!access_key.empty()) options.credentials.push_back({access_key, secret_key, token});
  options.data_dir = data_dir;
  options.region = region;
  options.endpoint_host = endpoint_host;
  options.buckets = buckets;
  options.hns_buckets = hns_buckets;
  for (const auto& item : custom_domains) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      std::cerr << "qoz-emulator: --custom-domain needs HOST=BUCKET, got " << item << "\n";
      return 1;
    }
    options.custom_domains.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  options.max_clock_skew = std::chrono::seconds(skew);
  options.min_part_size = min_part;
  options.memory_reserve = reserve_mib << 20;
  options.memory_reserve_region = reserve_region_mib << 20;
  options.enable_control_api = control;
  options.record_requests = control;
  if (!s3_listen.empty()) {
    const auto s3_at = parse_listen(s3_listen);
    if (!s3_at) {
      std::cerr << "qoz-emulator: --s3-listen needs ADDRESS:PORT, got " << s3_listen << "\n";
      return 1;
    }
    options.s3_listen_address = s3_at->address;
    options.s3_port = s3_at->port;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

  auto emu = qoz::emulator::Emulator::start(options);
  if (!emu) {
    std::cerr << "qoz-emulator: " << emu.error() << "\n";
    return 1;
  }
  std::unique_ptr<qoz::emulator::JovEmulator> jov;
  if (!jov_listen.empty()) {
    qoz::emulator::JovEmulatorOptions jov_options;
    const auto jov_at = parse_listen(jov_listen);
    if (!jov_at) {
      std::cerr << "qoz-emulator: --jov-listen needs ADDRESS:PORT, got " << jov_listen << "\n";
      return 1;
    }
    jov_options.listen_address = jov_at->address;
    jov_options.port = jov_at->port;
    jov_options.access_key_id = access_key;
    jov_options.secret_access_key = secret_key;
    jov_options.security_token = token;
    jov_options.region = region;
    jov_options.max_clock_skew = std::chrono::seconds(skew);
    jov_options.refresh_token = jov_refresh_token;
    jov_options.instance = jov_instance;
    jov_options.space = jov_space;
    jov_options.quota_bytes = jov_quota;
    jov_options.record_requests = control;
    jov_options.enable_control_api = control;
    auto started = qoz::emulator::JovEmulator::start(jov_options);
    if (!started) {
      std::cerr << "qoz-emulator: directory service: " << started.error() << "\n";
      return 1;
    }
    jov = std::move(*started);
    std::cout << "qoz-emulator directory service listening on " << jov->url() << std::endl;
  }
  if (options.credentials.empty() && options.listen_address != "127.0.0.1" && options.listen_address != "::1") {
    std::cerr << "qoz-emulator: warning: anonymous mode on " << options.listen_address
              << " accepts unsigned requests from any host that can reach it\n";
  }
  std::cout << "qoz-emulator listening on " << (*emu)->url() << " (virtual hosts <bucket>."
            << (*emu)->endpoint_host() << ", " << (options.credentials.empty() ? "anonymous" : "signed requests")
            << ", " << (data_dir.empty() ? std::string("in memory") : "data in " + data_dir) << ")" << std::endl;
  if (!s3_listen.empty()) {
    std::cout << "qoz-emulator S3 dialect listening on " << (*emu)->s3_url() << std::endl;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  std::cout << "qoz-emulator stopping" << std::endl;
  if (jov) jov->stop();
  (*emu)->stop();
  return 0;
}
