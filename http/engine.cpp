#include "http/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>
#include <mutex>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/text.hpp"
#include "http/transfer.hpp"

namespace qoz::http::detail {

namespace {

Error build_error(std::string message) {
  return Error{ErrorKind::build, std::move(message), 0, true};
}

struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memory_bio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::vector<X509Ptr> read_certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  auto bio = memory_bio(pem);
  if (!bio) return certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();
  return certs;
}

bool holds_private_key(const std::string& pem) {
  auto bio = memory_bio(pem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return false;
  EVP_PKEY_free(key);
  return true;
}

bool socket_ready(curl_socket_t fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's receive buffer: small enough to stay in the processor's cache between the kernel's
// copy into it and ours out of it (on loopback, 64 KiB downloads faster and with less CPU time
// per byte than 256 KiB or 512 KiB).
constexpr long kReceiveBufferBytes = 64 * 1024;
// Blocks that queued bytes and next_chunk() chunks live in.
constexpr std::size_t kBodyBlockBytes = 256 * 1024;
constexpr long kUploadBufferBytes = 256 * 1024;

}  // namespace

void complete(Waiter w) {
  if (!w) return;
  // The slot belongs to the waiting coroutine; detach our cancellation handler on its executor,
  // where cancellation is emitted, rather than on the strand. Deferred, not posted: when this runs
  // on one of the waiter's own threads, the waiter resumes on this thread once the current handler
  // returns instead of waking another thread (and taking the freshly written bytes to its cache).
  boost::asio::defer(w.executor, [slot = w.slot, resume = std::move(w.resume)]() mutable {
    if (slot.is_connected()) slot.clear();
    resume();
  });
}

std::unique_ptr<std::byte[]> BufferPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      auto block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
  }
  return std::unique_ptr<std::byte[]>(new std::byte[block_size_]);
}

Chunk BufferPool::share(std::unique_ptr<std::byte[]> block, std::size_t n) {
  std::span<const std::byte> view{block.get(), n};
  std::shared_ptr<std::byte> owner(block.release(), Return{shared_from_this()});
  return Chunk{std::move(owner), view};
}

void BufferPool::Return::operator()(std::byte* p) const noexcept {
  std::unique_ptr<std::byte[]> block(p);
  std::lock_guard lock(pool->mutex_);
  if (pool->free_.size() < pool->max_free_) pool->free_.push_back(std::move(block));
}

Engine::Engine(boost::asio::any_io_executor executor, ClientConfig config, std::shared_ptr<BufferPool> buffers,
               Drive drive)
    : config_(std::move(config)),
      drive_(drive),
      strand_(boost::asio::make_strand(executor)),
      timer_(strand_),
      buffers_(std::move(buffers)),
      idle_timer_(strand_) {
  if (!buffers_) {
    buffers_ = std::make_shared<BufferPool>(kBodyBlockBytes, config_.free_body_buffer_bytes / kBodyBlockBytes);
  }
}

Engine::~Engine() {
  timer_.cancel();
  idle_timer_.cancel();
  // Stop watching every descriptor while it is still open: the cleanup below closes the
  // connections, and libcurl closes its own descriptors without telling us, so afterwards a number
  // may already belong to another engine's socket on the same reactor, and deregistering it then
  // would silence that connection.
  for (auto& [fd, s] : sockets_) forget(*s);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Result<void> Engine::init() {
  global_init();
  if (!base::is_header_value(config_.user_agent)) {
    return std::unexpected(build_error("User-Agent holds a control character"));
  }
  if (config_.proxy) {
    if (auto ok = check_proxy_url(config_.proxy->url); !ok) return ok;
    use_proxy_ = true;
  }
  if (!config_.extra_root_certificates_pem.empty()) {
    extra_roots_ = read_certificates(config_.extra_root_certificates_pem);
    if (extra_roots_.empty()) {
      return std::unexpected(build_error("no certificate in the extra root certificate PEM"));
    }
  }
  if (!config_.client_identity_pem.empty()) {
    if (read_certificates(config_.client_identity_pem).empty()) {
      return std::unexpected(build_error("no certificate in the client identity PEM"));
    }
    const auto& key_pem =
        config_.client_key_pem.empty() ? config_.client_identity_pem : config_.client_key_pem;
    if (!holds_private_key(key_pem)) {
      return std::unexpected(build_error("no private key for the client identity"));
    }
  }

  multi_ = curl_multi_init();
  if (multi_ == nullptr) return std::unexpected(build_error("cannot create the transfer engine"));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (config_.max_idle_per_host > 0) {
    // The per-host limit is kept by sweep_idle; this only bounds libcurl's own cache, which holds
    // the connections of every host (data and control endpoints).
    long cap = static_cast<long>(std::min<std::size_t>(config_.max_idle_per_host, LONG_MAX / 4) * 4);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cap);
  }
  return {};
}

Result<void> Engine::configure_easy(CURL* easy, Transfer* transfer) {
  using namespace std::chrono;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(config_.connect_timeout.count(), 0)));
  if (config_.request_timeout && config_.request_timeout->count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.request_timeout->count()));
  }
  auto idle_seconds = (std::max<long long>(config_.idle_timeout.count(), 0) + 999) / 1000;
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_seconds));
  if (config_.max_idle_per_host == 0) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  if (config_.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, config_.max_redirects);
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (use_proxy_) {
    curl_easy_setopt(easy, CURLOPT_PROXY, config_.proxy->url.c_str());
    if (!config_.proxy->username.empty() && !config_.proxy->password.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, config_.proxy->username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, config_.proxy->password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Every request goes through the configured proxy: no host of the environment's "no_proxy"
    // list is spared.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  } else {
    // An empty proxy switches off the proxy variables of the environment too; an empty exception
    // list spares libcurl looking "no_proxy" up in the environment for every request.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }
  if (!config_.verify_certificates) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (!extra_roots_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }
  if (!config_.client_identity_pem.empty()) {
    curl_blob cert{const_cast<char*>(config_.client_identity_pem.data()),
                   config_.client_identity_pem.size(), CURL_BLOB_COPY};
    const auto& key_pem =
        config_.client_key_pem.empty() ? config_.client_identity_pem : config_.client_key_pem;
    curl_blob key{const_cast<char*>(key_pem.data()), key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    if (curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key) != CURLE_OK) {
      return std::unexpected(build_error("the TLS library refused the client identity"));
    }
  }
  if (!config_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  return {};
}

void Engine::add(std::shared_ptr<Transfer> t) {
  // No idle timer here: connections that aged out while the loop slept go before one is reused.
  if (drive_ == Drive::private_loop && active_.empty()) sweep_idle();
  CURL* easy = t->easy();
  active_.emplace(easy, t);
  CURLMcode rc = CURLM_OK;
  with_curl([&] { rc = curl_multi_add_handle(multi_, easy); });
  if (rc != CURLM_OK) {
    active_.erase(easy);
    t->on_done(CURLE_FAILED_INIT);
  }
}

void Engine::remove(Transfer* t) {
  CURL* easy = t->easy();
  with_curl([&] { curl_multi_remove_handle(multi_, easy); });
  active_.erase(easy);
  if (drive_ == Drive::private_loop) {
    if (active_.empty()) drop_timer();
    return;
  }
  // Its connection may now sit idle in the pool.
  if (auto it = sockets_.find(t->socket()); it != sockets_.end() && it->second->want == 0) {
    it->second->idle_since = std::chrono::steady_clock::now();
    if (sweep_needed_for(*it->second)) schedule_sweep();
  } else {
    schedule_sweep();
  }
}

bool Engine::sweep_needed_for(const Socket& idle) const {
  // The armed timer sweeps no later than this connection could age out.
  if (!idle_timer_armed_) return true;
  std::size_t count = 0;
  for (const auto& [fd, s] : sockets_) {
    if (!s->closed && !s->shut && s->ours && s->want == 0 && s->host_key == idle.host_key) ++count;
  }
  return count > config_.max_idle_per_host;
}

void Engine::action(curl_socket_t fd, int mask) {
  with_curl([&] {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
  });
}

void Engine::settle() {
  if (settling_) return;
  settling_ = true;
  constexpr int kRounds = 64;
  int round = 0;
  for (; round < kRounds; ++round) {
    reap();
    wake_filled();
    if (timeout_due_) {
      timeout_due_ = false;
      action(CURL_SOCKET_TIMEOUT, 0);
    } else if (!ready_.empty()) {
      Ready r = std::move(ready_.front());
      ready_.erase(ready_.begin());
      on_ready(r.socket, r.fd, r.mask);
    } else {
      break;
    }
  }
  settling_ = false;
  if (round == kRounds && !settle_posted_) {
    settle_posted_ = true;
    boost::asio::post(strand_, [self = weak_from_this()] {
      if (auto e = self.lock()) {
        e->settle_posted_ = false;
        e->settle();
      }
    });
  }
}

void Engine::wake_filled() {
  while (!filled_.empty()) {
    auto list = std::move(filled_);
    filled_.clear();
    for (auto& w : list) {
      if (auto t = w.lock()) t->serve_body_waiter();
    }
  }
}

void Engine::reap() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;
    t->on_done(code);
  }
}

std::shared_ptr<Engine::Socket> Engine::socket_for(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it != sockets_.end()) return it->second;
  // Not opened through on_open_socket: a descriptor of libcurl's own (its resolver's wake-up
  // pipe). libcurl may close it before it tells us to stop watching, and by then the number may
  // belong to another socket, even one another engine watches on the same reactor. So the reactor
  // watches a copy of our own, which we close when libcurl lets the descriptor go.
  auto s = std::make_shared<Socket>(strand_);
  if (const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0) {
    boost::system::error_code ec;
    s->descriptor.assign(copy, ec);
    if (ec) ::close(copy);
  }
  sockets_[fd] = s;
  return s;
}

void Engine::forget(Socket& s) {
  s.closed = true;
  boost::system::error_code ec;
  if (s.ours) {
    // libcurl closes it (through on_close_socket, or at its cleanup): stop watching only.
    s.descriptor.cancel(ec);
    (void)s.descriptor.release();
  } else {
    s.descriptor.close(ec);  // our copy
  }
}

void Engine::arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
  if (s->closed) return;
  auto self = weak_from_this();
  auto start = [&](bool read) {
    bool& armed = read ? s->read_armed : s->write_armed;
    if (armed) return;
    armed = true;
    // Asio's reactor is edge-triggered: readiness that arrived while nothing waited would be lost,
    // so look first and run libcurl soon when the socket is already ready.
    const int watched = s->descriptor.is_open() ? s->descriptor.native_handle() : fd;
    if (socket_ready(watched, read ? POLLIN : POLLOUT)) {
      ready_.push_back(Ready{s, fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT});
      if (curl_depth_ == 0) settle();
      return;
    }
    s->descriptor.async_wait(
        read ? boost::asio::posix::descriptor_base::wait_read
             : boost::asio::posix::descriptor_base::wait_write,
        [self, s, fd, read](const boost::system::error_code& ec) {
          auto e = self.lock();
          if (!e) return;
          if (ec == boost::asio::error::operation_aborted) {
            (read ? s->read_armed : s->write_armed) = false;
            e->arm(s, fd);
            return;
          }
          int mask = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
          if (ec) mask |= CURL_CSELECT_ERR;
          e->on_ready(s, fd, mask);
        });
  };
  if (s->want & CURL_POLL_IN) start(true);
  if (s->want & CURL_POLL_OUT) start(false);
}

void Engine::on_ready(const std::shared_ptr<Socket>& s, curl_socket_t fd, int mask) {
  bool read = (mask & CURL_CSELECT_IN) != 0;
  (read ? s->read_armed : s->write_armed) = false;
  if (s->closed) return;
  int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
  if (s->want & wanted) action(fd, mask);
  if (s->closed) return;
  arm(s, fd);
}

void Engine::drop_timer() {
  if (!timer_armed_) return;
  timer_armed_ = false;
  ++timer_generation_;
  timer_.cancel();
}

void Engine::schedule_sweep() {
  if (sweep_posted_ || drive_ == Drive::private_loop) return;
  sweep_posted_ = true;
  boost::asio::post(strand_, [self = weak_from_this()] {
    if (auto e = self.lock()) {
      e->sweep_posted_ = false;
      e->sweep_idle();
    }
  });
}

void Engine::sweep_idle() {
  std::vector<curl_socket_t> busy;
  for (const auto& [easy, t] : active_) {
    if (t->socket() != CURL_SOCKET_BAD) busy.push_back(t->socket());
  }
  const auto now = std::chrono::steady_clock::now();
  const auto max_idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(config_.idle_timeout, std::chrono::milliseconds(0)));
  auto shut_down = [](curl_socket_t fd, Socket& s) {
    ::shutdown(fd, SHUT_RDWR);
    s.shut = true;
  };
  std::map<std::string, std::vector<std::pair<std::chrono::steady_clock::time_point, curl_socket_t>>> idle;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [fd, s] : sockets_) {
    if (s->closed || s->shut || !s->ours || s->want != 0) continue;
    if (std::find(busy.begin(), busy.end(), fd) != busy.end()) continue;
    if (now - s->idle_since >= max_idle) {
      shut_down(fd, *s);
      continue;
    }
    idle[s->host_key].emplace_back(s->idle_since, fd);
    auto due = s->idle_since + max_idle;
    if (!next || due < *next) next = due;
  }
  for (auto& [host, list] : idle) {
    if (list.size() <= config_.max_idle_per_host) continue;
    std::sort(list.begin(), list.end());
    for (std::size_t i = 0; i < list.size() - config_.max_idle_per_host; ++i) {
      shut_down(list[i].second, *sockets_[list[i].second]);
    }
  }
  if (next && drive_ == Drive::strand && (!idle_timer_armed_ || idle_timer_.expiry() > *next)) {
    idle_timer_armed_ = true;
    idle_timer_.expires_at(*next);
    idle_timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // moved to an earlier time, or the engine is going
      if (auto e = self.lock()) {
        e->idle_timer_armed_ = false;
        e->sweep_idle();
      }
    });
  }
}

int Engine::on_socket(CURL* easy, curl_socket_t fd, int what, void* engine, void*) {
  auto* e = static_cast<Engine*>(engine);
  if (what == CURL_POLL_REMOVE) {
    auto it = e->sockets_.find(fd);
    if (it == e->sockets_.end()) return 0;
    auto s = it->second;
    if (!s->ours) {
      // A descriptor of libcurl's own, watched through our copy (see socket_for).
      e->forget(*s);
      e->sockets_.erase(it);
      return 0;
    }
    s->want = 0;
    s->idle_since = std::chrono::steady_clock::now();
    if (e->drive_ == Drive::private_loop) {
      // A wait left on an idle socket would keep its loop running.
      boost::system::error_code ec;
      s->descriptor.cancel(ec);
    }
    // A paused transfer keeps its socket; a finished one is swept once it leaves (remove).
    if (!e->active_.contains(easy)) e->schedule_sweep();
    return 0;
  }
  if (auto t = e->active_.find(easy); t != e->active_.end()) t->second->set_socket(fd);
  auto s = e->socket_for(fd);
  s->want = what;
  e->arm(s, fd);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* engine) {
  auto* e = static_cast<Engine*>(engine);
  // libcurl moves its deadline on nearly every call; re-arming the timer each time costs a system
  // call. A timer that fires early is harmless (libcurl then asks again), so it is only moved
  // forward when the new deadline is earlier than the pending one.
  if (timeout_ms < 0) return 0;
  auto self = e->weak_from_this();
  if (timeout_ms == 0) {
    e->timeout_due_ = true;
    // Inside one of our libcurl calls (the usual case) it runs when that call returns.
    if (e->curl_depth_ == 0 && !e->settle_posted_) {
      e->settle_posted_ = true;
      boost::asio::post(e->strand_, [self] {
        if (auto e = self.lock()) {
          e->settle_posted_ = false;
          e->settle();
        }
      });
    }
    return 0;
  }
  // Nothing to time on a private loop without a transfer; the next one asks again.
  if (e->drive_ == Drive::private_loop && e->active_.empty()) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (e->timer_armed_ && e->timer_.expiry() <= deadline) return 0;
  auto generation = ++e->timer_generation_;
  e->timer_armed_ = true;
  e->timer_.expires_at(deadline);
  e->timer_.async_wait([self, generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto e = self.lock();
    if (!e || e->timer_generation_ != generation) return;
    e->timer_armed_ = false;
    e->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t Engine::on_open_socket(void* transfer, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(transfer);
  Engine* e = t->engine();
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto old = e->sockets_.find(fd); old != e->sockets_.end()) {
    // The number was libcurl's before and it closed it without a word.
    e->forget(*old->second);
    e->sockets_.erase(old);
  }
  auto s = std::make_shared<Socket>(e->strand_);
  boost::system::error_code ec;
  s->descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  s->ours = true;
  if (!e->use_proxy_) s->host_key = t->host_key();
  e->sockets_[fd] = std::move(s);
  return fd;
}

int Engine::on_close_socket(void* engine, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(engine);
  auto it = e->sockets_.find(fd);
  if (it != e->sockets_.end()) {
    auto s = it->second;
    s->closed = true;
    boost::system::error_code ec;
    s->descriptor.cancel(ec);
    (void)s->descriptor.release();
    e->sockets_.erase(it);
  }
  return ::close(fd);
}

CURLcode Engine::on_ssl_ctx(CURL*, void* ssl_ctx, void* engine) {
  auto* e = static_cast<Engine*>(engine);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (const auto& cert : e->extra_roots_) {
    // A store shared between connections may already hold it; that is fine.
    (void)X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace qoz::http::detail

namespace qoz::http {

Result<void> check_proxy_url(std::string_view url) {
  struct UrlCleanup {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
  };
  struct TextFree {
    void operator()(char* t) const noexcept { curl_free(t); }
  };
  const std::string text(url);
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return std::unexpected(detail::build_error("cannot parse the proxy URL"));
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  char* scheme_out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_out, 0);
  const std::unique_ptr<char, TextFree> scheme(scheme_out);
  if (rc != CURLUE_OK) {
    return std::unexpected(detail::build_error("invalid proxy URL " + text + ": " + curl_url_strerror(rc)));
  }
  const std::string_view scheme_text = scheme ? std::string_view(scheme.get()) : std::string_view();
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected(detail::build_error("unsupported proxy scheme " + std::string(scheme_text)));
  }
  return {};
}

}  // namespace qoz::http
