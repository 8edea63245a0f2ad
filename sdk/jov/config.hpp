// Configuration of a directory-service client and the User-Agent it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace qoz::jov {

inline constexpr std::string_view kSdkName = "qv-jov-sdk";
inline constexpr std::string_view kSdkVersion = "2.0.2";
inline constexpr std::string_view kDefaultEndpoint = "https://jov.qozcloud.com";
inline constexpr std::string_view kDefaultRegion = "cn-beijing";

struct JovRetryConfig {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  std::uint32_t max_retries = 3;  // retries after the first attempt
};

struct JovConfig {
  std::string endpoint = std::string(kDefaultEndpoint);
  std::string region = std::string(kDefaultRegion);
  std::string user_agent;
  std::string app_name;
  std::string client_name;
  std::string client_version;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds pool_idle_timeout = std::chrono::seconds(60);
  JovRetryConfig retry;
  std::map<std::string, std::string> user_agent_extras;  // ordered by key bytes
  std::uint64_t pool_max_idle_per_host = 1024;
  bool verify_tls = true;
  bool sign_requests = true;
  bool verify_crc64 = true;
  bool detect_content_type = true;
  bool async_file_body = true;
};

// Fills `user_agent` when it is empty.
JovConfig build_user_agent(JovConfig config);
JovConfig add_user_agent_extra(JovConfig config, std::string key, std::string value);

}  // namespace qoz::jov
