// Throw-away certificates for TLS tests: a root, a server certificate for 127.0.0.1 and localhost,
// and a client certificate, all in PEM.
#pragma once

#include <string>

namespace qoz::http::testing {

struct TestPki {
  std::string root_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
};

TestPki make_test_pki();

}  // namespace qoz::http::testing
