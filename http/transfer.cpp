#include "http/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/text.hpp"

namespace qoz::http::detail {

namespace {

// Bodies up to this size are gathered and leave in the head's write (libcurl does that for
// in-memory bodies below 64 KiB); one send and one write-readiness wait fewer per small upload.
constexpr std::uint64_t kGatheredBodyMaxBytes = 32 * 1024;

Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message), 0, false};
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = base::trim_blanks_and_tabs(s);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_connect_code(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

bool is_build_code(CURLcode c) {
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

// The scheme, host and port of a URL, through libcurl's parser (which refuses what libcurl would).
Result<UrlTarget> parse_target(const std::string& url) {
  // libcurl reads the URL up to its first NUL: a shorter URL would be sent.
  if (url.find('\0') != std::string::npos) {
    return std::unexpected(make_error(ErrorKind::build, "invalid URL: it holds a NUL byte"));
  }
  UrlTarget target;
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::string scheme_text = scheme ? scheme : "";
  std::string host_text = host ? host : "";
  std::string port_text = port ? port : "";
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return std::unexpected(make_error(ErrorKind::build, "invalid URL " + url + ": " + curl_url_strerror(rc)));
  }
  scheme_text = base::ascii_lower(scheme_text);
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected(make_error(ErrorKind::build, "unsupported URL scheme " + scheme_text));
  }
  host_text = base::ascii_lower(host_text);
  if (!host_text.empty() && host_text.front() == '[') {
    target.host_is_literal = true;
    host_text = host_text.substr(1, host_text.size() - 2);
  } else {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v4(host_text, ec);
    target.host_is_literal = !ec;
  }
  target.host = host_text;
  target.port = std::strtol(port_text.c_str(), nullptr, 10);
  target.host_key = (target.host_is_literal && host_text.find(':') != std::string::npos ? "[" + host_text + "]"
                                                                                        : host_text) +
                    ":" + std::to_string(target.port);
  return target;
}

// A client sends request after request to the same scheme, host and port: the target parsed last
// on this thread is kept with the URL's text up to its path. A URL that begins with that same text
// and whose rest holds no byte that libcurl's parser refuses (control bytes, DEL, blanks) has the
// same target; anything else is parsed in full.
struct TargetMemo {
  std::string origin;
  UrlTarget target;
};
thread_local std::optional<TargetMemo> t_target_memo;

constexpr std::size_t kMemoUrlMaxBytes = 64 * 1024;

std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

const UrlTarget* remembered_target(std::string_view url) {
  const auto& memo = t_target_memo;
  if (!memo || url.size() > kMemoUrlMaxBytes || origin_of(url) != memo->origin) return nullptr;
  for (char c : url.substr(memo->origin.size())) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return nullptr;
  }
  return &memo->target;
}

void remember_target(std::string_view url, const UrlTarget& target) {
  const std::string_view origin = origin_of(url);
  if (origin.empty() || url.size() > kMemoUrlMaxBytes) return;
  for (char c : origin) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return;
  }
  t_target_memo = TargetMemo{std::string(origin), target};
}

}  // namespace

Transfer::Transfer(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

Result<void> Transfer::prepare(Request request) {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return std::unexpected(make_error(ErrorKind::build, "cannot create a transfer"));
  setup_.method = request.method;
  auto& target = setup_.target;

  // URL: parsed here only to refuse bad input early and to learn the host for the resolver.
  if (const UrlTarget* known = remembered_target(request.url)) {
    target = *known;
  } else {
    auto parsed = parse_target(request.url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    target = std::move(*parsed);
    remember_target(request.url, target);
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  if (request.fresh_connection) {
    // Never taken from the pool, so never given back to it either: such calls would otherwise add
    // one idle connection each until the per-host bound, whatever the concurrency.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  }

  // Headers, in the caller's order. The list is owned from its first line on, so every refusal
  // below frees it.
  bool has_expect = false;
  bool has_accept = false;
  bool has_content_type = false;
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  const auto out_of_memory = [] {
    return std::unexpected(make_error(ErrorKind::build, "out of memory building headers"));
  };
  for (const auto& h : request.headers) {
    if (!base::is_http_token(h.name)) {
      return std::unexpected(make_error(ErrorKind::build, "invalid header name \"" + h.name + "\""));
    }
    if (!base::is_header_value(h.value)) {
      return std::unexpected(
          make_error(ErrorKind::build, "invalid value of header " + h.name + ": control character"));
    }
    if (base::iequals_ascii(h.name, "content-length")) {
      auto len = parse_length(h.value);
      if (!len || (setup_.declared_length && *setup_.declared_length != *len)) {
        return std::unexpected(
            make_error(ErrorKind::build, "invalid Content-Length header value \"" + h.value + "\""));
      }
      setup_.declared_length = len;
    } else if (base::iequals_ascii(h.name, "expect")) {
      has_expect = true;
    } else if (base::iequals_ascii(h.name, "accept")) {
      has_accept = true;
    } else if (base::iequals_ascii(h.name, "content-type")) {
      has_content_type = true;
    }
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(line)) return out_of_memory();
  }
  if (!has_expect && !append("Expect:")) return out_of_memory();
  if (!has_accept && !append("Accept:")) return out_of_memory();

  // Method and body framing.
  const Method method = setup_.method;
  const auto& declared = setup_.declared_length;
  upload_.source = std::move(request.body);
  upload_.source_state = upload_.source == nullptr ? SourceState::ended : SourceState::more;
  bool upload = upload_.source != nullptr || declared.value_or(0) > 0 || method == Method::put ||
                method == Method::post;
  setup_.gather_body = method != Method::head && upload_.source != nullptr && declared &&
                       *declared > 0 && *declared <= kGatheredBodyMaxBytes && !has_expect &&
                       engine_->config().max_redirects == 0;
  // libcurl gives a body handed over in memory the form content type unless the request names
  // one; the empty entry keeps it off the wire, as for a streamed body.
  if (setup_.gather_body && !has_content_type && !append("Content-Type:")) return out_of_memory();
  setup_.header_list = std::move(list);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, setup_.header_list.get());

  if (method == Method::head) {
    if (upload_.source != nullptr || declared.value_or(0) > 0) {
      return std::unexpected(make_error(ErrorKind::build, "a HEAD request cannot carry a body"));
    }
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (setup_.gather_body) {
    // The bytes are set by begin() once the source has given them all.
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*declared));
    if (method != Method::post) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_name(method).data());
  } else if (upload) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_off_t size = -1;
    if (declared) {
      size = static_cast<curl_off_t>(*declared);
    } else if (upload_.source == nullptr) {
      size = 0;
    }
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, size);
    if (method != Method::put) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_name(method).data());
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (method != Method::get) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_name(method).data());
  }

  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (auto ok = engine_->configure_easy(easy_, this); !ok) return ok;
  if (wants_resolver()) {
    // libcurl resolves nothing of this host on its own (see on_resolver_start), and what it
    // resolves after a redirect is not kept for another connection.
    curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_FUNCTION, &Transfer::on_resolver_start);
    curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_DATA, this);
    curl_easy_setopt(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }
  return {};
}

bool Transfer::wants_resolver() const noexcept {
  return engine_->config().resolver != nullptr && !engine_->use_proxy_ && !setup_.target.host_is_literal;
}

// libcurl is about to resolve the host: no pooled connection serves the transfer, and the
// transfer's own DNS cache holds no look-up yet. Refusing ends the transfer; on_done then looks
// the host up and starts it again. After a followed redirect a restart would begin at the first
// URL again, so libcurl resolves that name itself.
// Once the transfer has loaded its look-up, libcurl asks again only for a name that the loaded
// entry does not match: a non-ASCII host, which libcurl resolves in its ASCII form. Another look-up
// would load the same entry and be refused again, for ever; libcurl resolves such a name itself,
// as it did before the hook was asked per connection.
int Transfer::on_resolver_start(void*, void*, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->head_.redirects_seen > 0 || t->lookup_.entry) return 0;
  t->lookup_.wanted = true;
  return 1;
}

void Transfer::look_up() {
  lookup_.wanted = false;
  // libcurl wrote request body bytes to a pooled connection that died, and wants a new one to
  // send them again: a streamed body cannot be sent twice, which libcurl reports like this.
  if (!setup_.gather_body && upload_.sent > 0) {
    finish_easy();
    cancel_fetch();
    fail_head(Error{ErrorKind::send, "necessary data rewind wasn't possible", CURLE_SEND_FAIL_REWIND, false});
    return;
  }
  engine_->remove(this);
  socket_ = CURL_SOCKET_BAD;
  phase_ = Phase::looking_up;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  lookup_.cancel = signal;
  // The answer is taken in the completion handler, which runs on the strand once the coroutine
  // has ended.
  boost::asio::co_spawn(
      engine_->strand(),
      [resolver = engine_->config().resolver, host = setup_.target.host]() mutable -> boost::asio::awaitable<Addresses> {
        try {
          co_return co_await resolver->resolve(std::move(host));
        } catch (const std::exception& e) {
          co_return std::unexpected(std::string(e.what()));
        }
      },
      boost::asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), signal](std::exception_ptr error,
                                                                                          Addresses addresses) {
        if (error) addresses = std::unexpected("the look-up of host " + self->setup_.target.host + " failed");
        self->on_looked_up(std::move(addresses));
      }));
}

void Transfer::on_looked_up(Addresses addresses) {
  lookup_.cancel.reset();
  if (phase_ != Phase::looking_up) {
    // Cancelled or dropped meanwhile: on a private loop its waiter is answered now that the look-up
    // has ended (elsewhere it was answered at once).
    if (auto e = std::exchange(lookup_.held_error, std::nullopt)) fail_head(std::move(*e));
    return;
  }
  if (!addresses) {
    abort_with(Error{ErrorKind::connect, std::move(addresses.error()), 0, true});
    return;
  }
  if (auto r = use_addresses(*addresses); !r) {
    abort_with(std::move(r.error()));
    return;
  }
  phase_ = Phase::running;
  engine_->add(shared_from_this());
}

Result<void> Transfer::use_addresses(const std::vector<boost::asio::ip::tcp::endpoint>& addresses) {
  const auto& target = setup_.target;
  if (addresses.empty()) {
    return std::unexpected(Error{ErrorKind::connect, "no address for host " + target.host, 0, true});
  }
  std::string entry = target.host + ":" + std::to_string(target.port) + ":";
  bool first = true;
  for (const auto& ep : addresses) {
    if (!first) entry += ",";
    first = false;
    auto a = ep.address();
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  const auto out_of_memory = [] { return std::unexpected(make_error(ErrorKind::build, "out of memory")); };
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list == nullptr) return out_of_memory();
  lookup_.entry.reset(list);
  if (!lookup_.dns) {
    // The cache is the transfer's alone and used on its strand only, so it needs no lock.
    lookup_.dns.reset(curl_share_init());
    if (!lookup_.dns || curl_share_setopt(lookup_.dns.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_easy_setopt(easy_, CURLOPT_SHARE, lookup_.dns.get()) != CURLE_OK) {
      return out_of_memory();
    }
  }
  // Loaded when the transfer starts again; an entry without "+" does not time out.
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, lookup_.entry.get());
  return {};
}

void Transfer::start(Waiter waiter, Result<Response>* out) {
  const std::uint64_t id = install_cancel(waiter, WaitKind::head);
  boost::asio::post(engine_->strand(), [self = shared_from_this(), w = std::move(waiter), out, id]() mutable {
    self->head_.waiter = std::move(w);
    self->head_.out = out;
    self->head_.wait_id = id;
    if (self->abandoned_) {
      self->fail_head(make_error(ErrorKind::cancelled, "request cancelled"));
      return;
    }
    self->begin();
  });
}

// The request head goes out first; the source prepares its first chunk meanwhile (a source that
// answers at once runs inline here), so that work overlaps the wait for "100 Continue" or for the
// socket instead of delaying the head. A small body is gathered first and goes out with the head.
void Transfer::begin() {
  if (setup_.gather_body && upload_.source_state != SourceState::ended) {
    start_gathering();
    return;
  }
  phase_ = Phase::running;
  engine_->add(shared_from_this());
  if (phase_ == Phase::running && upload_.source_state == SourceState::more && upload_.queue.empty()) {
    fetch_body_chunk();
  }
}

std::uint64_t Transfer::install_cancel(Waiter& w, WaitKind kind) {
  const std::uint64_t id = next_wait_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!w.slot.is_connected()) return id;
  w.slot.assign([weak = weak_from_this(), strand = engine_->strand(), kind, id](boost::asio::cancellation_type) {
    boost::asio::post(strand, [weak, kind, id] {
      if (auto t = weak.lock()) t->cancel_wait(kind, id);
    });
  });
  return id;
}

void Transfer::cancel_wait(WaitKind kind, std::uint64_t wait_id) {
  const Waiter& w = kind == WaitKind::head ? head_.waiter : reader_.waiter;
  const std::uint64_t current = kind == WaitKind::head ? head_.wait_id : reader_.wait_id;
  if (!w || current != wait_id) return;
  abort_with(make_error(ErrorKind::cancelled, "request cancelled"));
}

void Transfer::abandon() {
  // A settled transfer has nothing left to stop or to clear; waking the engine's thread for it
  // would cost a hand-over per request.
  if (settled_.load(std::memory_order_acquire)) return;
  boost::asio::post(engine_->strand(), [self = shared_from_this()] {
    self->abandoned_ = true;
    if (self->phase_ == Phase::running || self->phase_ == Phase::looking_up) {
      self->abort_with(make_error(ErrorKind::cancelled, "response dropped"));
    }
    auto& d = self->download_;
    d.queue.clear();
    d.queued = 0;
    d.front_offset = 0;
    d.staging.reset();
    d.staging_len = 0;
  });
}

void Transfer::abort_with(Error e) {
  if (phase_ == Phase::running || phase_ == Phase::looking_up) finish_easy();
  cancel_fetch();
  if (lookup_.cancel) {
    // The look-up stops when the hook lets it, which may take a while (a look-up on a pool for
    // blocking work runs to its end). On a thread's private loop its waiter is answered only
    // then (on_looked_up): the waiter's end may end the thread's run of the loop, and nothing may
    // be left pending there. Elsewhere the waiter is answered at once.
    lookup_.cancel->emit(boost::asio::cancellation_type::terminal);
    if (engine_->on_private_loop() && exchange_ == Exchange::awaiting_head) {
      if (!lookup_.held_error) lookup_.held_error = std::move(e);
      return;
    }
  }
  if (exchange_ == Exchange::awaiting_head) {
    fail_head(std::move(e));
  } else if (exchange_ == Exchange::streaming_body && !download_.error) {
    download_.error = std::move(e);
    serve_body_waiter();
  }
}

void Transfer::finish_easy() {
  if (phase_ == Phase::finished) return;
  if (phase_ == Phase::running) engine_->remove(this);
  phase_ = Phase::finished;
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
}

Error Transfer::classify(CURLcode code) const {
  Error e;
  e.curl_code = static_cast<int>(code);
  e.message = error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
  curl_off_t connect_us = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_us);
  e.before_connect = connect_us == 0;
  if (upload_.error) return *upload_.error;
  if (abandoned_) {
    e.kind = ErrorKind::cancelled;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    e.kind = ErrorKind::timeout;
  } else if (is_connect_code(code)) {
    e.kind = ErrorKind::connect;
  } else if (is_build_code(code)) {
    e.kind = ErrorKind::build;
  } else if (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) {
    e.kind = ErrorKind::cancelled;
  } else {
    e.kind = exchange_ == Exchange::awaiting_head ? ErrorKind::send : ErrorKind::body;
  }
  return e;
}

void Transfer::on_done(CURLcode code) {
  if (lookup_.wanted && !abandoned_ && exchange_ == Exchange::awaiting_head) {
    look_up();
    return;
  }
  std::optional<Error> err;
  if (code != CURLE_OK) err = classify(code);
  finish_easy();
  cancel_fetch();
  if (exchange_ == Exchange::awaiting_head) {
    fail_head(err ? *err : make_error(ErrorKind::send, "the exchange ended without a response"));
    return;
  }
  exchange_ = Exchange::ended;
  if (err && !download_.error) download_.error = std::move(*err);
  serve_body_waiter();
  note_if_settled();
}

void Transfer::note_if_settled() noexcept {
  const auto& d = download_;
  if (phase_ == Phase::finished && exchange_ == Exchange::ended && !reader_.waiter && !head_.waiter &&
      d.queue.empty() && d.staging_len == 0 && !upload_.fetch_cancel) {
    settled_.store(true, std::memory_order_release);
  }
}

void Transfer::fail_head(Error e) {
  exchange_ = Exchange::ended;
  if (!head_.waiter) return;
  if (head_.out != nullptr) *head_.out = std::unexpected(std::move(e));
  head_.out = nullptr;
  complete(std::move(head_.waiter));
  head_.waiter = Waiter{};
}

void Transfer::head_complete() {
  exchange_ = Exchange::streaming_body;
  const int status = head_.status;
  bool no_body = setup_.method == Method::head || (status >= 100 && status < 200) || status == 204 ||
                 status == 304;
  if (no_body) {
    head_.announced_length = 0;
  } else {
    bool chunked = false;
    std::optional<std::uint64_t> length;
    for (const auto& h : head_.headers) {
      if (h.name == "transfer-encoding") chunked = true;
      if (h.name == "content-length" && !length) length = parse_length(h.value);
    }
    if (!chunked) head_.announced_length = length;
  }
  if (!head_.waiter) return;
  Response r;
  r.status = status;
  r.headers = std::move(head_.headers);
  r.body = ResponseBody(shared_from_this());
  if (head_.out != nullptr) *head_.out = std::move(r);
  head_.out = nullptr;
  complete(std::move(head_.waiter));
  head_.waiter = Waiter{};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto& head = t->head_;
  std::size_t len = size * n;
  if (t->exchange_ != Exchange::awaiting_head) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    bool interim = head.status >= 100 && head.status < 200 && head.status != 101;
    bool followed = false;
    const long max_redirects = t->engine_->config().max_redirects;
    if (!interim && max_redirects > 0 &&
        (head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
         head.status == 308) &&
        head.redirects_seen < max_redirects) {
      followed = std::any_of(head.headers.begin(), head.headers.end(),
                             [](const Header& h) { return h.name == "location"; });
      if (followed) ++head.redirects_seen;
    }
    if (interim || followed) {
      head.headers.clear();
      head.status = 0;
      return len;
    }
    t->head_complete();
    return len;
  }
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head.status);
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!head.headers.empty()) {
      auto& v = head.headers.back().value;
      v += ' ';
      v += base::trim_blanks_and_tabs(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  if (head.headers.empty()) head.headers.reserve(16);  // one allocation for a usual head
  head.headers.push_back(Header{base::ascii_lower(base::trim_blanks_and_tabs(line.substr(0, colon))),
                                std::string(base::trim_blanks_and_tabs(line.substr(colon + 1)))});
  return len;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto& d = t->download_;
  auto& reader = t->reader_;
  std::size_t len = size * n;
  if (t->abandoned_) return 0;
  if (len == 0) return 0;
  auto& pool = t->engine_->buffers();
  bool direct = reader.waiter && d.queue.empty();
  if (!direct && d.queued >= t->engine_->config().response_window_bytes) {
    d.recv = RecvState::paused;
    return CURL_WRITEFUNC_PAUSE;
  }
  const char* p = data;
  std::size_t left = len;
  if (direct) {
    if (!d.staging) d.staging = pool.acquire();
    std::size_t m = std::min(left, pool.block_size() - d.staging_len);
    std::memcpy(d.staging.get() + d.staging_len, p, m);
    d.staging_len += m;
    p += m;
    left -= m;
    // The reader is woken once libcurl returns, unless its block is already full.
    if (d.staging_len == pool.block_size()) {
      t->serve_body_waiter();
      t->pause_after_fill();
    } else if (!reader.wake_noted) {
      reader.wake_noted = true;
      t->engine_->note_filled(t->weak_from_this());
    }
  }
  while (left > 0) {
    if (d.queue.empty() || d.queue.back().size == pool.block_size()) {
      d.queue.push_back(Block{pool.acquire(), 0});
    }
    auto& b = d.queue.back();
    std::size_t m = std::min(left, pool.block_size() - b.size);
    std::memcpy(b.data.get() + b.size, p, m);
    b.size += m;
    p += m;
    left -= m;
    d.queued += m;
  }
  return len;
}

std::size_t Transfer::on_read(char* buf, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto& up = t->upload_;
  const auto& declared = t->setup_.declared_length;
  std::size_t cap = size * n;
  std::size_t filled = 0;
  for (;;) {
    if (up.error || t->abandoned_) return CURL_READFUNC_ABORT;
    while (filled < cap && !up.queue.empty()) {
      const auto& c = up.queue.front();
      std::size_t m = std::min(c.bytes.size() - up.front_offset, cap - filled);
      std::memcpy(buf + filled, c.bytes.data() + up.front_offset, m);
      filled += m;
      up.front_offset += m;
      if (up.front_offset == c.bytes.size()) {
        up.queue.pop_front();
        up.front_offset = 0;
      }
    }
    // Ask for the next chunk while the last one is still being sent, so that a source which takes
    // a while (a file read) works while the socket drains rather than after. A source that
    // answers at once does so inline: go on filling from what it gave.
    if (up.queue.size() > 1 || up.source_state != SourceState::more) break;
    t->fetch_body_chunk();
    if (filled == cap || up.queue.empty()) break;
  }
  if (up.error) return CURL_READFUNC_ABORT;
  up.sent += filled;
  if (declared && up.sent > *declared) {
    up.error = make_error(ErrorKind::body, "request body is longer than its declared length of " +
                                               std::to_string(*declared) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  if (filled > 0) return filled;
  if (up.source_state == SourceState::ended) {
    if (declared && up.sent < *declared) {
      up.error = make_error(ErrorKind::body, "request body ended after " + std::to_string(up.sent) +
                                                 " of its declared " + std::to_string(*declared) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    return 0;
  }
  up.curl_waiting = true;
  return CURL_READFUNC_PAUSE;
}

// Each fetch has a signal of its own: a fetch that completed inline is still unwinding on the strand
// when the next one starts, and a cancellation slot holds one handler only.
void Transfer::fetch_body_chunk() {
  upload_.source_state = SourceState::fetching;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  upload_.fetch_cancel = signal;
  boost::asio::co_spawn(
      engine_->strand(),
      [self = shared_from_this(), signal]() -> boost::asio::awaitable<void> {
        std::expected<std::optional<Chunk>, std::string> r = std::optional<Chunk>{};
        try {
          r = co_await self->upload_.source->next();
        } catch (const std::exception& e) {
          r = std::unexpected(std::string("request body source failed: ") + e.what());
        }
        self->on_body_chunk(std::move(r));
      },
      boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void Transfer::cancel_fetch() {
  if (auto signal = std::exchange(upload_.fetch_cancel, nullptr)) signal->emit(boost::asio::cancellation_type::terminal);
}

void Transfer::on_body_chunk(std::expected<std::optional<Chunk>, std::string> r) {
  auto& up = upload_;
  up.source_state = SourceState::more;
  up.fetch_cancel.reset();
  if (phase_ == Phase::finished) return;
  if (!r) {
    up.error = make_error(ErrorKind::body, std::move(r.error()));
  } else if (!*r) {
    up.source_state = SourceState::ended;
  } else if ((*r)->bytes.empty()) {
    fetch_body_chunk();
    return;
  } else {
    up.queue.push_back(std::move(**r));
  }
  if (up.curl_waiting) {
    up.curl_waiting = false;
    update_pause();
  }
}

// One coroutine reads the whole body (a source that answers at once is read right here, within
// begin()); the clock of the time limit is armed only when the source has to wait.
void Transfer::start_gathering() {
  auto& up = upload_;
  up.gather_started = std::chrono::steady_clock::now();
  up.source_state = SourceState::fetching;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  up.fetch_cancel = signal;
  boost::asio::co_spawn(
      engine_->strand(),
      [self = shared_from_this()]() -> boost::asio::awaitable<void> {
        for (;;) {
          std::expected<std::optional<Chunk>, std::string> r = std::optional<Chunk>{};
          try {
            r = co_await self->upload_.source->next();
          } catch (const std::exception& e) {
            r = std::unexpected(std::string("request body source failed: ") + e.what());
          }
          if (!self->gather_step(std::move(r))) break;
        }
      },
      boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  const auto& limit = engine_->config().request_timeout;
  if (phase_ != Phase::prepared || exchange_ != Exchange::awaiting_head || !limit || limit->count() <= 0) return;
  const auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   up.gather_started);
  up.gather_timer = std::make_unique<boost::asio::steady_timer>(engine_->strand(), left);
  up.gather_timer->async_wait([weak = weak_from_this(), ms = limit->count()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->phase_ != Phase::prepared || self->exchange_ != Exchange::awaiting_head) return;
    self->cancel_fetch();
    self->fail_gathering(make_error(ErrorKind::timeout, "request timed out after " + std::to_string(ms) +
                                                            " ms while its body was read"));
  });
}

void Transfer::fail_gathering(Error e) {
  if (upload_.gather_timer) upload_.gather_timer->cancel();
  upload_.fetch_cancel.reset();
  fail_head(std::move(e));
}

bool Transfer::gather_step(std::expected<std::optional<Chunk>, std::string> r) {
  auto& up = upload_;
  // Cancelled, timed out or failed meanwhile: the wait has been answered already.
  if (exchange_ != Exchange::awaiting_head || abandoned_) return false;
  const std::uint64_t declared = *setup_.declared_length;
  if (!r) {
    fail_gathering(make_error(ErrorKind::body, std::move(r.error())));
    return false;
  }
  if (*r) {
    const std::size_t n = (*r)->bytes.size();
    if (n > 0) {
      up.sent += n;
      if (up.sent > declared) {
        fail_gathering(make_error(ErrorKind::body, "request body is longer than its declared length of " +
                                                       std::to_string(declared) + " bytes"));
        return false;
      }
      up.queue.push_back(std::move(**r));
    }
    return true;
  }
  up.source_state = SourceState::ended;
  up.fetch_cancel.reset();
  if (up.sent < declared) {
    fail_gathering(make_error(ErrorKind::body, "request body ended after " + std::to_string(up.sent) +
                                                   " of its declared " + std::to_string(declared) + " bytes"));
    return false;
  }
  if (up.gather_timer) {
    // What is left of the time limit goes to libcurl.
    up.gather_timer->cancel();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             up.gather_started);
    const long left = static_cast<long>(std::max<long long>(engine_->config().request_timeout->count() - spent.count(), 1));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, left);
  }
  // One piece is handed to libcurl as it is; several are joined. The bytes stay with the transfer
  // until its easy handle is gone, so a resend on a new connection finds them too.
  const char* bytes = nullptr;
  if (up.queue.size() == 1) {
    bytes = reinterpret_cast<const char*>(up.queue.front().bytes.data());
  } else {
    up.joined.reserve(declared);
    for (const auto& c : up.queue) up.joined.append(c.as_string_view());
    up.queue.clear();
    bytes = up.joined.data();
  }
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, bytes);
  begin();
  return false;
}

void Transfer::update_pause() {
  if (phase_ != Phase::running || easy_ == nullptr) return;
  int mask = (recv_paused() ? CURLPAUSE_RECV : 0) | (upload_.curl_waiting ? CURLPAUSE_SEND : 0);
  // Lifting a pause may deliver held-back bytes at once.
  engine_->with_curl([&] { curl_easy_pause(easy_, mask); });
}

void Transfer::pause_after_fill() {
  if (recv_paused() || reader_.waiter || phase_ != Phase::running || easy_ == nullptr) return;
  download_.recv = RecvState::held_for_reader;
  update_pause();
}

// Reads enter the strand by dispatch: when it is free, the reader's own thread serves the read at
// once, and lifting a pause lets libcurl fill the reader's buffer on that same thread.
void Transfer::read_chunk(Waiter waiter, Result<std::optional<Chunk>>* out) {
  const std::uint64_t id = install_cancel(waiter, WaitKind::body);
  boost::asio::dispatch(engine_->strand(), [self = shared_from_this(), w = std::move(waiter), out, id]() mutable {
    auto& reader = self->reader_;
    if (reader.waiter) {
      *out = std::unexpected(make_error(ErrorKind::build, "concurrent reads of one response body"));
      complete(std::move(w));
      return;
    }
    reader.waiter = std::move(w);
    reader.wait_id = id;
    reader.chunk_out = out;
    self->serve_body_waiter();
  });
}

void Transfer::serve_body_waiter() {
  auto& d = download_;
  auto& reader = reader_;
  reader.wake_noted = false;
  if (!reader.waiter) return;
  auto& pool = engine_->buffers();
  bool served = true;
  if (d.staging_len > 0) {
    *reader.chunk_out = std::optional<Chunk>(pool.share(std::move(d.staging), d.staging_len));
    d.staging_len = 0;
  } else if (!d.queue.empty()) {
    Block b = std::move(d.queue.front());
    d.queue.pop_front();
    Chunk c = pool.share(std::move(b.data), b.size);
    c.bytes = c.bytes.subspan(d.front_offset);
    d.front_offset = 0;
    d.queued -= c.bytes.size();
    *reader.chunk_out = std::optional<Chunk>(std::move(c));
  } else if (d.error) {
    *reader.chunk_out = std::unexpected(*d.error);
  } else if (exchange_ == Exchange::ended) {
    *reader.chunk_out = std::optional<Chunk>{};
  } else {
    served = false;
  }
  if (served) finish_body_wait();
  // Let libcurl go on when the reader waits for bytes, or there is room in the window.
  const bool room = d.recv != RecvState::held_for_reader && d.queued < engine_->config().response_window_bytes;
  if (recv_paused() && (reader.waiter || room)) {
    d.recv = RecvState::flowing;
    update_pause();
  }
}

void Transfer::finish_body_wait() {
  auto& reader = reader_;
  reader.chunk_out = nullptr;
  Waiter waiter = std::move(reader.waiter);
  reader.waiter = Waiter{};
  // Before the reader resumes: a reader that got the end drops the response at once.
  note_if_settled();
  complete(std::move(waiter));
}

}  // namespace qoz::http::detail
