#include "sdk/qoz/error.hpp"

#include <gtest/gtest.h>

namespace qoz::sdk {
namespace {

TEST(QozErrorDisplay, ClientForms) {
  EXPECT_EQ(client_error("").to_string(), "message: ");
  EXPECT_EQ(client_error("bad").to_string(), "message: bad");
  auto io = client_error_with_cause("stream read error", QozErrorCause::io("disk gone"));
  EXPECT_EQ(io.to_string(), "message: stream read error, cause: disk gone");
  EXPECT_EQ(io.source()->text, "disk gone");
  EXPECT_EQ(io.debug(),
            "QozClientError { message: \"stream read error\", cause: Some(IoError(\"disk gone\")), "
            "request_url: \"\" }");
}

TEST(QozErrorDisplay, ServerForms) {
  QozServerError s;
  s.status_code = 404;
  s.code = "NoSuchKey";
  s.request_id = "r1";
  s.ec = "0026-1";
  s.message = "gone";
  QozError e = s;
  EXPECT_EQ(e.to_string(), "status_code: 404, code: NoSuchKey, request_id: r1, ec: 0026-1, message: gone");
  s.ec.clear();
  s.status_code = -1;
  e = s;
  EXPECT_EQ(e.to_string(), "status_code: -1, code: NoSuchKey, request_id: r1, message: gone");
  const std::string before = e.to_string();
  const std::string debug_before = e.debug();
  e.server()->header["x-a"] = "1";
  e.set_request_url("http://u");
  EXPECT_EQ(e.to_string(), before);
  EXPECT_NE(e.debug(), debug_before);
  EXPECT_EQ(e.source(), nullptr);
  QozError copy = e;
  copy.server()->code = "other";
  EXPECT_EQ(e.server()->code, "NoSuchKey");
}

}  // namespace
}  // namespace qoz::sdk
