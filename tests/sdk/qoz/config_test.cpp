#include "sdk/qoz/config.hpp"

#include <gtest/gtest.h>

#include "base/build_platform.hpp"
#include "sdk/qoz/endpoint.hpp"

namespace qoz::sdk {
namespace {

std::string platform() {
  return std::string(qoz::base::build_os_name()) + "/" + std::string(qoz::base::build_arch_name());
}

TEST(UserAgent, Forms) {
  QozClientConfig c;
  c.user_agent = "given";
  build_user_agent_qoz(c);
  EXPECT_EQ(c.user_agent, "qv-qoz-sdk/2.9.21 (" + platform() + ")");

  c.application_name = "qoz";
  c.client_name = "nativeclient";
  c.client_version = "1.1.21";
  build_user_agent_qoz(c);
  EXPECT_EQ(c.user_agent, "qv-qoz-sdk/2.9.21 (" + platform() + ") -- qoz/nativeclient/1.1.21");

  c.user_agent_extras.emplace();
  build_user_agent_qoz(c);
  EXPECT_EQ(c.user_agent, "qv-qoz-sdk/2.9.21 (" + platform() + ") -- qoz/nativeclient/1.1.21()");

  QozClientConfig only_version;
  only_version.client_version = "1.1.21";
  build_user_agent_qoz(only_version);
  EXPECT_TRUE(only_version.user_agent.ends_with("-- undefined/undefined/1.1.21"));

  QozClientConfig extras;
  extras.user_agent_extras = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  build_user_agent_qoz(extras);
  EXPECT_EQ(extras.user_agent,
            "qv-qoz-sdk/2.9.21 (" + platform() + ") -- undefined/undefined/undefined(a/1;b/2)");
}

TEST(HostParsing, PortsAndIpv6) {
  auto p = parse_host_port("https://Example.COM:443/x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->domain, "example.com");
  EXPECT_FALSE(p->port);
  auto q = parse_host_port("https://example.com:8443");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->domain, "example.com:8443");
  EXPECT_EQ(q->port, 8443);
  auto v6 = parse_host_port("http://[::1]:9000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->domain, "[::1]:9000");
  auto bad = parse_host_port("https://exa mple.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse domain error");
  EXPECT_EQ(bad.error().source()->kind, QozErrorCause::Kind::url_parse);
}

// Host names outside ASCII, written out or percent-encoded, are read as a browser reads them:
// mapped to their ASCII form; a host that has none does not parse.
TEST(HostParsing, InternationalNamesTakeTheirAsciiForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://\xe4\xb8\xad\xe6\x96\x87.example", "xn--fiq228c.example"},
      {"https://B\xc3\xbc""cher.Example:8443/x", "xn--bcher-kva.example:8443"},
      {"https://user@%E4%B8%AD%E6%96%87.example/", "xn--fiq228c.example"},
      {"http://%41.example:80", "a.example"},
  };
  for (const auto& [url, domain] : cases) {
    auto p = parse_host_port(url);
    ASSERT_TRUE(p) << url << ": " << p.error().to_string();
    EXPECT_EQ(p->domain, domain) << url;
  }
  auto endpoint = parse_endpoint("b\xc3\xbc""cher.example");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->domain, "xn--bcher-kva.example");
  for (std::string_view bad : {"https://a\xff.example", "https://%FF.example", "https://\xcc\x81" "a.example"}) {
    auto e = parse_host_port(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "parse domain error") << bad;
    EXPECT_EQ(e.error().source()->kind, QozErrorCause::Kind::url_parse) << bad;
  }
}

// Hosts in their canonical form: a name the international domain name rules accept whatever DNS
// would say of its hyphens and lengths, an IPv4 address in any form a browser accepts in dotted
// decimal, an IPv6 address compressed. Endpoints and proxies reach the Host header, the signature
// and the connection in this form.
TEST(HostParsing, CanonicalForms) {
  const std::string long_label(70, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"https://\xe2\x98\x83.example", "xn--n3h.example"},  // a symbol outside IDNA2008
      {"https://b\xc3\xbc-.example", "xn--b--xka.example"},  // a trailing hyphen
      {"https://a\xc3\xbc.ab--cd.example", "xn--a-eha.ab--cd.example"},
      {"https://-a.b-.ab--c.example", "-a.b-.ab--c.example"},
      {"https://a..b.example", "a..b.example"},
      {"https://" + long_label + ".example", long_label + ".example"},
      {"https://Under_Score.EXAMPLE.", "under_score.example."},
      {"http://127.1", "127.0.0.1"},
      {"http://0x7f.0.0.1:9000", "127.0.0.1:9000"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.01", "127.0.0.1"},
      {"http://0x7F.1.", "127.0.0.1"},
      {"http://%31%32%37.1", "127.0.0.1"},
      {"http://192.168.0x", "192.168.0.0"},  // "0x" alone is zero
      {"http://[0:0::1]", "[::1]"},
      {"http://[0:0::1]:8080", "[::1]:8080"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"http://[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]"},
      {"http://[1::]", "[1::]"},
      {"http://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
      {"  https:\\\\Ex\tample.com\\x  ", "example.com"},
      {"https:example.com:0443", "example.com"},
      {"ws://h.example:80", "h.example"},
      {"foo://Mixed.Case:21/x", "Mixed.Case:21"},  // another scheme keeps its host as written
  };
  for (const auto& [url, domain] : cases) {
    auto p = parse_host_port(url);
    ASSERT_TRUE(p) << url << ": " << p.error().to_string();
    EXPECT_EQ(p->domain, domain) << url;
  }

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://4294967296", "invalid IPv4 address"},
      {"http://256.0.0.1", "invalid IPv4 address"},
      {"http://a.09", "invalid IPv4 address"},
      {"http://example.0x", "invalid IPv4 address"},
      {"http://b\xc3\xbc.1", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]", "invalid IPv6 address"},
      {"http://[::1.2.3.04]", "invalid IPv6 address"},
      {"http://[::1.2.3]", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]", "invalid IPv6 address"},
      {"https://a\xe2\x80\x8d.example", "invalid international domain name"},  // a joiner out of place
      {"https://a\xd7\x90.example", "invalid international domain name"},      // mixed directions
      {"https://xn--a.example", "invalid international domain name"},           // bad Punycode
      {"https://%C2%AD", "empty host"},                                        // maps to nothing
      {"https://a%2Fb.example", "invalid domain character"},
      {"https://a<b.example", "invalid domain character"},
      {"https://user@", "empty host"},
      {"https://h.example:65536", "invalid port number"},
      {"https://h.example:8o", "invalid port number"},
      {"example.com", "relative URL without a base"},
  };
  for (const auto& [url, kind] : refused) {
    auto e = parse_host_port(url);
    ASSERT_FALSE(e) << url << " -> " << e->domain;
    EXPECT_EQ(e.error().message(), "parse domain error") << url;
    ASSERT_NE(e.error().source(), nullptr) << url;
    EXPECT_EQ(e.error().source()->kind, QozErrorCause::Kind::url_parse) << url;
    EXPECT_EQ(e.error().source()->text, kind) << url;
  }
  for (std::string_view url : {"file:///c:/x", "file://localhost/x", "foo:/x", "foo://"}) {
    auto e = parse_host_port(url);
    ASSERT_FALSE(e) << url;
    EXPECT_EQ(e.error().message(), "no host error") << url;
  }
}

// A host whose decoded or mapped form holds a character that ends or splits a host is refused,
// never put back into the URL where it would name another host.
TEST(HostParsing, DecodedDelimitersInTheHostAreRefused) {
  for (std::string_view bad :
       {"https://a%2Fb.example/x", "http://user@a%40b.example/", "http://a%3A8080.example", "https://a%3Fb.example",
        "https://a%23b.example", "https://a%5Cb.example", "https://a%7Cb.example", "https://a%5Eb.example",
        "https://a%3Cb%3E.example", "https://a%5Bb%5D.example", "https://a%20b.example", "https://a%00b.example",
        "https://a%09b.example", "https://a%7Fb.example", "https://a%25b.example", "https://a%2fb.b%C3%BCcher",
        // a full-width solidus maps to "/" by the name rules
        "https://\xef\xbc\xa1\xef\xbc\x8f\xef\xbc\xa2.b\xc3\xbc""cher"}) {
    auto e = parse_host_port(bad);
    ASSERT_FALSE(e) << bad << " -> " << e->domain;
    EXPECT_EQ(e.error().message(), "parse domain error") << bad;
    ASSERT_NE(e.error().source(), nullptr) << bad;
    EXPECT_EQ(e.error().source()->kind, QozErrorCause::Kind::url_parse) << bad;
  }
  auto ok = parse_host_port("https://a%2Db.example/x%2Fy");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->domain, "a-b.example");
}

TEST(HostParsing, EmptyHostOfAWebSchemeDoesNotParse) {
  for (std::string_view url : {"https://:8080", "http://:80/x"}) {
    auto e = parse_host_port(url);
    ASSERT_FALSE(e) << url;
    EXPECT_EQ(e.error().message(), "parse domain error") << url;
    ASSERT_NE(e.error().source(), nullptr) << url;
    EXPECT_EQ(e.error().source()->kind, QozErrorCause::Kind::url_parse) << url;
  }
  auto endpoint = parse_endpoint(":8080");
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().message(), "parse domain error");
  auto other = parse_host_port("mailto:someone");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no host error");
  EXPECT_EQ(other.error().source(), nullptr);
}

TEST(Endpoints, RegionAndEndpointSettlement) {
  QozClientConfig c;
  ASSERT_TRUE(set_region_endpoint(c, "  HTTP://Host.Example:9000/  ", " cn-beijing "));
  EXPECT_EQ(c.scheme, "http://");
  EXPECT_EQ(c.domain, "host.example:9000");
  EXPECT_EQ(c.endpoint_port, 9000);
  EXPECT_EQ(c.region, "cn-beijing");
  // The region's control endpoint has no port: mismatch.
  EXPECT_EQ(set_control_endpoint(c, "").error().message(),
            "mismatched port between control endpoint and endpoint");
  ASSERT_TRUE(set_control_endpoint(c, "http://ctl.example:9000"));
  EXPECT_EQ(c.control_domain, "ctl.example:9000");

  QozClientConfig d;
  ASSERT_TRUE(set_region_endpoint(d, "   ", "cn-shanghai"));
  EXPECT_EQ(d.scheme, "https://");
  EXPECT_EQ(set_region_endpoint(d, "", "nowhere").error().message(), "no endpoint specified");
  EXPECT_EQ(set_region_endpoint(d, "x.example", " ").error().message(), "no region specified");
  EXPECT_EQ(set_region_endpoint(d, "///", "cn-beijing").error().message(), "invalid endpoint");
  EXPECT_EQ(set_region_endpoint(d, "qoz-s3.cn-beijing.qozcloud.com", "cn-beijing").error().message(),
            "invalid endpoint, please use QOZ endpoint rather than S3 endpoint");
  EXPECT_EQ(d.region, "cn-shanghai");  // failures leave the record as it was

  QozClientConfig e;
  ASSERT_TRUE(set_region_endpoint(e, "e.example", "private-region"));
  ASSERT_TRUE(set_control_endpoint(e, ""));
  EXPECT_TRUE(e.control_domain.empty());

  EXPECT_EQ(parse_endpoint("HTTP://x.example")->scheme, "https://");
}

TEST(Endpoints, HostsAndUrls) {
  QozClientConfig c;
  c.scheme = "https://";
  c.domain = "e.example";
  EXPECT_EQ(request_host(c, "b"), "b.e.example");
  EXPECT_EQ(request_host(c, ""), "e.example");
  EXPECT_EQ(build_data_url(c, "b", "a b/c"), "https://b.e.example/a%20b/c");
  EXPECT_EQ(build_url(c, "b", "k", "", "", false, false), "https://b.e.example");
  c.is_custom_domain = true;
  EXPECT_EQ(request_host(c, "b"), "e.example");

  QozRequest r;
  r.bucket = "b";
  r.query = ParamMap{{"uploadId", "a%20b"}};
  c.is_custom_domain = false;
  EXPECT_EQ(request_url_with_query(r, c), "https://b.e.example?uploadId=a%20b");
  // Keys are encoded as the canonical query encodes them: a reserved character in a caller's key
  // neither adds nor cuts a parameter.
  r.query = ParamMap{{"k/1", "v"}, {"a&b#c", "w"}};
  EXPECT_EQ(request_url_with_query(r, c), "https://b.e.example?a%26b%23c=w&k%2F1=v");
}

}  // namespace
}  // namespace qoz::sdk
