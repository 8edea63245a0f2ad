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
#include <boost/asio/post.hpp>

namespace qoz::http::detail {

namespace {

Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message), 0, false};
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim(s);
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

}  // namespace

Transfer::Transfer(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

Result<void> Transfer::prepare(Request request) {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return std::unexpected(make_error(ErrorKind::build, "cannot create a transfer"));
  method_ = request.method;

  // URL: parsed here only to refuse bad input early and to learn the host for the resolver.
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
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
      return std::unexpected(
          make_error(ErrorKind::build, "invalid URL " + request.url + ": " + curl_url_strerror(rc)));
    }
    scheme_text = to_lower(scheme_text);
    if (scheme_text != "http" && scheme_text != "https") {
      return std::unexpected(make_error(ErrorKind::build, "unsupported URL scheme " + scheme_text));
    }
    host_text = to_lower(host_text);
    if (!host_text.empty() && host_text.front() == '[') {
      target_.host_is_literal = true;
      host_text = host_text.substr(1, host_text.size() - 2);
    } else {
      boost::system::error_code ec;
      (void)boost::asio::ip::make_address_v4(host_text, ec);
      target_.host_is_literal = !ec;
    }
    target_.host = host_text;
    target_.port = std::strtol(port_text.c_str(), nullptr, 10);
    target_.host_key = (target_.host_is_literal && host_text.find(':') != std::string::npos
                            ? "[" + host_text + "]"
                            : host_text) +
                       ":" + std::to_string(target_.port);
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  if (request.fresh_connection) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);

  // Headers, in the caller's order.
  bool has_expect = false;
  bool has_accept = false;
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  Slist guard;
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) {
      curl_slist_free_all(list);
      return std::unexpected(make_error(ErrorKind::build, "invalid header name \"" + h.name + "\""));
    }
    if (!valid_header_value(h.value)) {
      curl_slist_free_all(list);
      return std::unexpected(
          make_error(ErrorKind::build, "invalid value of header " + h.name + ": control character"));
    }
    if (iequals(h.name, "content-length")) {
      auto len = parse_length(h.value);
      if (!len || (declared_length_ && *declared_length_ != *len)) {
        curl_slist_free_all(list);
        return std::unexpected(
            make_error(ErrorKind::build, "invalid Content-Length header value \"" + h.value + "\""));
      }
      declared_length_ = len;
    } else if (iequals(h.name, "expect")) {
      has_expect = true;
    } else if (iequals(h.name, "accept")) {
      has_accept = true;
    }
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(line)) {
      curl_slist_free_all(list);
      return std::unexpected(make_error(ErrorKind::build, "out of memory building headers"));
    }
  }
  if (!has_expect && !append("Expect:")) {
    curl_slist_free_all(list);
    return std::unexpected(make_error(ErrorKind::build, "out of memory building headers"));
  }
  if (!has_accept && !append("Accept:")) {
    curl_slist_free_all(list);
    return std::unexpected(make_error(ErrorKind::build, "out of memory building headers"));
  }
  header_list_.reset(list);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_.get());

  // Method and body framing.
  source_ = std::move(request.body);
  source_ended_ = source_ == nullptr;
  bool upload = source_ != nullptr || declared_length_.value_or(0) > 0 || method_ == Method::put ||
                method_ == Method::post;
  if (method_ == Method::head) {
    if (source_ != nullptr || declared_length_.value_or(0) > 0) {
      return std::unexpected(make_error(ErrorKind::build, "a HEAD request cannot carry a body"));
    }
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_off_t size = -1;
    if (declared_length_) {
      size = static_cast<curl_off_t>(*declared_length_);
    } else if (source_ == nullptr) {
      size = 0;
    }
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, size);
    if (method_ != Method::put) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_name(method_).data());
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (method_ != Method::get) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_name(method_).data());
  }

  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  return engine_->configure_easy(easy_, this);
}

bool Transfer::wants_resolver() const noexcept {
  return engine_->config().resolver != nullptr && !engine_->use_proxy_ && !target_.host_is_literal;
}

Result<void> Transfer::use_addresses(const std::vector<boost::asio::ip::tcp::endpoint>& addresses) {
  if (addresses.empty()) {
    return std::unexpected(Error{ErrorKind::connect, "no address for host " + target_.host, 0, true});
  }
  std::string entry = target_.host + ":" + std::to_string(target_.port) + ":";
  bool first = true;
  for (const auto& ep : addresses) {
    if (!first) entry += ",";
    first = false;
    auto a = ep.address();
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list == nullptr) return std::unexpected(make_error(ErrorKind::build, "out of memory"));
  resolve_list_.reset(list);
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_.get());
  engine_->note_resolved(target_.host_key);
  return {};
}

void Transfer::start(Waiter waiter, Result<Response>* out) {
  boost::asio::post(engine_->strand(), [self = shared_from_this(), w = std::move(waiter), out]() mutable {
    self->head_waiter_ = std::move(w);
    self->head_out_ = out;
    self->install_cancel(self->head_waiter_, false);
    if (self->abandoned_) {
      self->fail_head(make_error(ErrorKind::cancelled, "request cancelled"));
      return;
    }
    self->started_ = true;
    self->engine_->transfer_started(self->target_.host_key);
    self->host_counted_ = true;
    self->in_multi_ = true;
    if (!self->source_ended_) self->fetch_body_chunk();
    self->engine_->add(self);
  });
}

void Transfer::install_cancel(Waiter& w, bool for_body) {
  if (!w.slot.is_connected()) return;
  w.slot.assign([weak = weak_from_this(), strand = engine_->strand(), for_body](boost::asio::cancellation_type) {
    boost::asio::post(strand, [weak, for_body] {
      if (auto t = weak.lock()) t->cancel_wait(for_body);
    });
  });
}

void Transfer::cancel_wait(bool for_body) {
  bool waiting = for_body ? static_cast<bool>(body_waiter_) : static_cast<bool>(head_waiter_);
  if (!waiting) return;
  abort_with(make_error(ErrorKind::cancelled, "request cancelled"));
}

void Transfer::abandon() {
  boost::asio::post(engine_->strand(), [self = shared_from_this()] {
    self->abandoned_ = true;
    if (!self->finished_ && self->started_) {
      self->abort_with(make_error(ErrorKind::cancelled, "response dropped"));
    }
    self->body_queue_.clear();
    self->body_queued_ = 0;
    self->body_front_offset_ = 0;
    self->staging_.reset();
    self->staging_len_ = 0;
  });
}

void Transfer::abort_with(Error e) {
  if (!finished_ && started_) finish_easy();
  fetch_cancel_.emit(boost::asio::cancellation_type::terminal);
  if (!head_done_) {
    fail_head(std::move(e));
  } else if (!body_ended_ && !body_error_) {
    body_error_ = std::move(e);
    serve_body_waiter();
  }
}

void Transfer::finish_easy() {
  if (finished_) return;
  finished_ = true;
  if (in_multi_) {
    in_multi_ = false;
    engine_->remove(this);
  }
  if (host_counted_) {
    host_counted_ = false;
    engine_->transfer_ended(target_.host_key);
  }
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
  if (source_error_) return *source_error_;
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
    e.kind = head_done_ ? ErrorKind::body : ErrorKind::send;
  }
  return e;
}

void Transfer::on_done(CURLcode code) {
  std::optional<Error> err;
  if (code != CURLE_OK) err = classify(code);
  finish_easy();
  fetch_cancel_.emit(boost::asio::cancellation_type::terminal);
  if (!head_done_) {
    fail_head(err ? *err : make_error(ErrorKind::send, "the exchange ended without a response"));
    return;
  }
  body_ended_ = true;
  if (err && !body_error_) body_error_ = std::move(*err);
  serve_body_waiter();
}

void Transfer::fail_head(Error e) {
  head_done_ = true;
  body_ended_ = true;
  if (!head_waiter_) return;
  if (head_out_ != nullptr) *head_out_ = std::unexpected(std::move(e));
  head_out_ = nullptr;
  complete(std::move(head_waiter_));
  head_waiter_ = Waiter{};
}

void Transfer::head_complete() {
  head_done_ = true;
  bool no_body = method_ == Method::head || (status_ >= 100 && status_ < 200) || status_ == 204 ||
                 status_ == 304;
  if (no_body) {
    announced_length_ = 0;
  } else {
    bool chunked = false;
    std::optional<std::uint64_t> length;
    for (const auto& h : headers_) {
      if (h.name == "transfer-encoding") chunked = true;
      if (h.name == "content-length" && !length) length = parse_length(h.value);
    }
    if (!chunked) announced_length_ = length;
  }
  if (!head_waiter_) return;
  Response r;
  r.status = status_;
  r.headers = std::move(headers_);
  r.body = ResponseBody(shared_from_this());
  if (head_out_ != nullptr) *head_out_ = std::move(r);
  head_out_ = nullptr;
  complete(std::move(head_waiter_));
  head_waiter_ = Waiter{};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  if (t->head_done_) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    bool interim = t->status_ >= 100 && t->status_ < 200 && t->status_ != 101;
    bool followed = false;
    if (!interim && t->engine_->config().max_redirects > 0 &&
        (t->status_ == 301 || t->status_ == 302 || t->status_ == 303 || t->status_ == 307 ||
         t->status_ == 308) &&
        t->redirects_seen_ < t->engine_->config().max_redirects) {
      followed = std::any_of(t->headers_.begin(), t->headers_.end(),
                             [](const Header& h) { return h.name == "location"; });
      if (followed) ++t->redirects_seen_;
    }
    if (interim || followed) {
      t->headers_.clear();
      t->status_ = 0;
      return len;
    }
    t->head_complete();
    return len;
  }
  if (line.starts_with("HTTP/")) {
    t->headers_.clear();
    t->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status_);
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->headers_.empty()) {
      auto& v = t->headers_.back().value;
      v += ' ';
      v += trim(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers_.push_back(Header{to_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  if (t->abandoned_) return 0;
  if (len == 0) return 0;
  auto& pool = t->engine_->buffers();
  bool direct = t->body_waiter_ && t->body_queue_.empty();
  if (!direct && t->body_queued_ >= t->engine_->config().response_window_bytes) {
    t->recv_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const char* p = data;
  std::size_t left = len;
  if (direct) {
    bool full = false;
    if (t->read_out_ != nullptr) {
      std::size_t m = std::min(left, t->read_dest_.size() - t->read_filled_);
      std::memcpy(t->read_dest_.data() + t->read_filled_, p, m);
      t->read_filled_ += m;
      p += m;
      left -= m;
      full = t->read_filled_ == t->read_dest_.size();
    } else if (t->chunk_out_ != nullptr) {
      if (!t->staging_) t->staging_ = pool.acquire();
      std::size_t m = std::min(left, pool.block_size() - t->staging_len_);
      std::memcpy(t->staging_.get() + t->staging_len_, p, m);
      t->staging_len_ += m;
      p += m;
      left -= m;
      full = t->staging_len_ == pool.block_size();
    }
    // The reader is woken once libcurl returns, unless its buffer is already full.
    if (full) {
      t->serve_body_waiter();
      t->pause_after_fill();
    } else if (!t->fill_noted_) {
      t->fill_noted_ = true;
      t->engine_->note_filled(t->weak_from_this());
    }
  }
  while (left > 0) {
    if (t->body_queue_.empty() || t->body_queue_.back().size == pool.block_size()) {
      t->body_queue_.push_back(Block{pool.acquire(), 0});
    }
    auto& b = t->body_queue_.back();
    std::size_t m = std::min(left, pool.block_size() - b.size);
    std::memcpy(b.data.get() + b.size, p, m);
    b.size += m;
    p += m;
    left -= m;
    t->body_queued_ += m;
  }
  return len;
}

std::size_t Transfer::on_read(char* buf, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t cap = size * n;
  if (t->source_error_ || t->abandoned_) return CURL_READFUNC_ABORT;
  std::size_t filled = 0;
  while (filled < cap && !t->upload_queue_.empty()) {
    const auto& c = t->upload_queue_.front();
    std::size_t m = std::min(c.bytes.size() - t->upload_offset_, cap - filled);
    std::memcpy(buf + filled, c.bytes.data() + t->upload_offset_, m);
    filled += m;
    t->upload_offset_ += m;
    if (t->upload_offset_ == c.bytes.size()) {
      t->upload_queue_.pop_front();
      t->upload_offset_ = 0;
    }
  }
  t->body_sent_ += filled;
  if (t->declared_length_ && t->body_sent_ > *t->declared_length_) {
    t->source_error_ = make_error(ErrorKind::body, "request body is longer than its declared length of " +
                                                       std::to_string(*t->declared_length_) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  if (t->upload_queue_.empty() && !t->source_ended_ && !t->fetching_) t->fetch_body_chunk();
  if (filled > 0) return filled;
  if (t->source_ended_) {
    if (t->declared_length_ && t->body_sent_ < *t->declared_length_) {
      t->source_error_ = make_error(ErrorKind::body, "request body ended after " + std::to_string(t->body_sent_) +
                                                         " of its declared " +
                                                         std::to_string(*t->declared_length_) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    return 0;
  }
  t->send_paused_ = true;
  return CURL_READFUNC_PAUSE;
}

void Transfer::fetch_body_chunk() {
  fetching_ = true;
  boost::asio::co_spawn(
      engine_->strand(),
      [self = shared_from_this()]() -> boost::asio::awaitable<void> {
        std::expected<std::optional<Chunk>, std::string> r = std::optional<Chunk>{};
        try {
          r = co_await self->source_->next();
        } catch (const std::exception& e) {
          r = std::unexpected(std::string("request body source failed: ") + e.what());
        }
        self->fetching_ = false;
        if (self->finished_) co_return;
        if (!r) {
          self->source_error_ = make_error(ErrorKind::body, std::move(r.error()));
        } else if (!*r) {
          self->source_ended_ = true;
        } else if ((*r)->bytes.empty()) {
          self->fetch_body_chunk();
          co_return;
        } else {
          self->upload_queue_.push_back(std::move(**r));
        }
        if (self->send_paused_) {
          self->send_paused_ = false;
          self->update_pause();
        }
      },
      boost::asio::bind_cancellation_slot(fetch_cancel_.slot(), boost::asio::detached));
}

void Transfer::update_pause() {
  if (!in_multi_ || finished_ || easy_ == nullptr) return;
  int mask = (recv_paused_ ? CURLPAUSE_RECV : 0) | (send_paused_ ? CURLPAUSE_SEND : 0);
  // Lifting a pause may deliver held-back bytes at once.
  engine_->with_curl([&] { curl_easy_pause(easy_, mask); });
}

void Transfer::pause_after_fill() {
  if (recv_paused_ || body_waiter_ || !in_multi_ || finished_ || easy_ == nullptr) return;
  recv_paused_ = true;
  held_for_reader_ = true;
  update_pause();
}

// Reads enter the strand by dispatch: when it is free, the reader's own thread serves the read at
// once, and lifting a pause lets libcurl fill the reader's buffer on that same thread.
void Transfer::read_chunk(Waiter waiter, Result<std::optional<Chunk>>* out) {
  boost::asio::dispatch(engine_->strand(), [self = shared_from_this(), w = std::move(waiter), out]() mutable {
    if (self->body_waiter_) {
      *out = std::unexpected(make_error(ErrorKind::build, "concurrent reads of one response body"));
      complete(std::move(w));
      return;
    }
    self->body_waiter_ = std::move(w);
    self->chunk_out_ = out;
    self->install_cancel(self->body_waiter_, true);
    self->serve_body_waiter();
  });
}

void Transfer::read_into(Waiter waiter, std::span<std::byte> dest, Result<std::size_t>* out) {
  boost::asio::dispatch(engine_->strand(), [self = shared_from_this(), w = std::move(waiter), dest, out]() mutable {
    if (self->body_waiter_) {
      *out = std::unexpected(make_error(ErrorKind::build, "concurrent reads of one response body"));
      complete(std::move(w));
      return;
    }
    self->body_waiter_ = std::move(w);
    self->read_out_ = out;
    self->read_dest_ = dest;
    self->install_cancel(self->body_waiter_, true);
    self->serve_body_waiter();
  });
}

void Transfer::serve_body_waiter() {
  fill_noted_ = false;
  if (!body_waiter_) return;
  auto& pool = engine_->buffers();
  bool served = false;
  if (read_out_ != nullptr && read_filled_ > 0) {
    *read_out_ = read_filled_;
    served = true;
  } else if (chunk_out_ != nullptr && staging_len_ > 0) {
    *chunk_out_ = std::optional<Chunk>(pool.share(std::move(staging_), staging_len_));
    staging_len_ = 0;
    served = true;
  } else if (!body_queue_.empty()) {
    if (chunk_out_ != nullptr) {
      Block b = std::move(body_queue_.front());
      body_queue_.pop_front();
      Chunk c = pool.share(std::move(b.data), b.size);
      c.bytes = c.bytes.subspan(body_front_offset_);
      body_front_offset_ = 0;
      body_queued_ -= c.bytes.size();
      *chunk_out_ = std::optional<Chunk>(std::move(c));
      served = true;
    } else {
      std::size_t copied = 0;
      while (copied < read_dest_.size() && !body_queue_.empty()) {
        auto& b = body_queue_.front();
        std::size_t m = std::min(b.size - body_front_offset_, read_dest_.size() - copied);
        std::memcpy(read_dest_.data() + copied, b.data.get() + body_front_offset_, m);
        copied += m;
        body_front_offset_ += m;
        body_queued_ -= m;
        if (body_front_offset_ == b.size) {
          body_queue_.pop_front();
          body_front_offset_ = 0;
        }
      }
      if (copied < read_dest_.size() && body_queue_.empty() && recv_paused_ && !body_ended_ &&
          !body_error_) {
        // Room left and libcurl held back: let it fill the rest straight in before waking the
        // reader (below, when the pause is lifted), rather than hand over a short read.
        read_filled_ = copied;
      } else {
        *read_out_ = copied;
        served = true;
      }
    }
  } else if (body_error_) {
    if (chunk_out_ != nullptr) *chunk_out_ = std::unexpected(*body_error_);
    if (read_out_ != nullptr) *read_out_ = std::unexpected(*body_error_);
    served = true;
  } else if (body_ended_ || (read_dest_.empty() && read_out_ != nullptr)) {
    if (chunk_out_ != nullptr) *chunk_out_ = std::optional<Chunk>{};
    if (read_out_ != nullptr) *read_out_ = std::size_t{0};
    served = true;
  }
  if (served) {
    // A reader that copies out gains nothing from bytes queued ahead of it (they would be copied
    // twice): libcurl stays paused until it is back, and the socket buffers meanwhile.
    bool copies_out = read_out_ != nullptr;
    finish_body_wait();
    if (copies_out) {
      if (recv_paused_) {
        held_for_reader_ = true;
      } else {
        pause_after_fill();
      }
    }
  }
  // Let libcurl go on when the reader has room, or waits for bytes.
  const bool room = !held_for_reader_ && body_queued_ < engine_->config().response_window_bytes;
  if (recv_paused_ && (body_waiter_ || room)) {
    recv_paused_ = false;
    held_for_reader_ = false;
    update_pause();
    // Lifting the pause outside libcurl ran it at once; whatever it put in the reader's buffer is
    // handed over now rather than after the next socket event.
    if (body_waiter_ && read_out_ != nullptr && read_filled_ > 0) {
      *read_out_ = read_filled_;
      finish_body_wait();
    }
  }
}

void Transfer::finish_body_wait() {
  chunk_out_ = nullptr;
  read_out_ = nullptr;
  read_dest_ = {};
  read_filled_ = 0;
  complete(std::move(body_waiter_));
  body_waiter_ = Waiter{};
}

}  // namespace qoz::http::detail
