// Asio's TLS layer, compiled once for the test server (the library itself talks TLS through libcurl).
#include <boost/asio/ssl/impl/src.hpp>
