// The scheme, host and port of a URL as the web's URL rules read them (the rules browsers follow):
// leading and trailing controls and spaces are dropped and tabs and newlines removed; the web
// schemes (http, https, ws, wss, ftp, file) take "\" for "/" and any number of slashes before the
// authority; their host is percent-decoded, mapped by the international domain name rules
// (UTS #46, nontransitional, with the hyphen and DNS length checks off, on ASCII names too) and
// written in its canonical form: a domain in lower-case ASCII, an IPv4 address in any of its
// accepted forms ("127.1", "0x7f.0.0.1", "2130706433") in dotted decimal, an IPv6 address between
// brackets in its compressed form. Other schemes keep their host as written, with controls and
// bytes outside ASCII percent-encoded. A port equal to the scheme's default is dropped.
//
// Stateless apart from the process-wide, immutable name mapper built on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qoz::sdk {

struct WebUrlAuthority {
  std::string scheme;  // lower-case, without ":"
  // The canonical host; empty when the URL has none or an empty one (a path-only URL, "file:///").
  std::string host;
  std::optional<std::uint16_t> port;  // an explicit port other than the scheme's default
  // Of a URL with an authority ("scheme://..."): the text before the host's last "@" (without it).
  // Everything after the authority (path, query, fragment); of a URL without one, everything after
  // the scheme; a "file" URL's always starts with "/". Both as written, after the trimming and the
  // tab and newline removal; a "file" URL has no userinfo.
  std::string userinfo;
  std::string rest;
  // False for a URL of another scheme than the web's written without "//" ("urn:x", "x:/y").
  bool has_authority = true;
};

// The error is the kind of refusal: "relative URL without a base", "empty host", "invalid port
// number", "invalid international domain name", "invalid domain character", "invalid IPv4
// address" or "invalid IPv6 address".
std::expected<WebUrlAuthority, std::string_view> read_web_url_authority(std::string_view url);

// The URL read above as the URL rules write it: "scheme://", the userinfo and "@" when there is
// one, the canonical host (empty when there is none), ":port" when one is kept, then the path,
// query and fragment; a URL without an authority is "scheme:" and the rest. In a web scheme's path "\" is "/", and each part has the bytes the rules encode
// in it percent-encoded (controls, space, bytes outside ASCII and the part's own set; the user and
// the password each, around the first ":"). A "%" stays as written; "." and ".." segments stay.
std::string web_url_text(const WebUrlAuthority& url);

}  // namespace qoz::sdk
