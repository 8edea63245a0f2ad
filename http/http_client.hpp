// Asynchronous HTTP(S) client shared by both SDKs: libcurl's multi interface driven from an Asio
// executor, one connection pool per client.
//
// What callers can rely on:
// - Headers go out exactly as given, in the given order; the client adds only what HTTP framing
//   needs (Content-Length or "Transfer-Encoding: chunked" when the request has no Content-Length
//   header of its own) and the configured User-Agent when the request carries none. No "Accept", no
//   automatic "Expect": a request that wants "Expect: 100-continue" sends that header itself.
//   A "Host" header of the request replaces the one derived from the URL.
// - The URL path is sent as given: no dot-segment removal, no "//" squashing, no re-encoding.
// - Request bodies are pulled from a BodySource chunk by chunk (a small body of declared length is
//   pulled whole before the head goes out, and leaves with it); response bodies are pulled by the
//   caller. When the caller does not read, the transfer pauses once `response_window_bytes` are
//   buffered (back-pressure), so memory per response stays bounded.
// - Every response header is kept in arrival order, repeated names included; names are delivered
//   in lower case, values as raw bytes without the surrounding blanks.
// - Failures are values of Error, whose kind tells build, connect, time-out, send and body apart.
//
// Everything is safe to call from any thread or executor; results complete on the executor
// associated with the awaiting coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ts/netfwd.hpp>

namespace qoz::base {
class WorkerSet;
}

namespace qoz::http {

namespace detail {
class Transfer;
class Engine;
struct LoopEngineSlot;
}  // namespace detail

enum class Method : std::uint8_t { get, put, post, del, head };

// "GET", "PUT", "POST", "DELETE", "HEAD".
std::string_view method_name(Method m) noexcept;

enum class ErrorKind : std::uint8_t {
  build,      // the request or the client could not be built: bad URL, header, proxy, certificate
  connect,    // no connection: name resolution, TCP connect, TLS handshake, proxy refusal
  timeout,    // the connect or the whole-request time limit ran out
  send,       // the exchange broke before the response head arrived (request not fully sent,
              // connection reset, server answered garbage or nothing)
  body,       // a request body source failed, or the response body broke after the head arrived
  cancelled,  // the caller cancelled or dropped the operation
};

std::string_view error_kind_name(ErrorKind k) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::send;
  // Human text: libcurl's detailed message, or our own for build errors and body-source failures.
  std::string message;
  // libcurl's result code when the error came from libcurl, else 0.
  int curl_code = 0;
  // The time-out struck (or the failure happened) before a connection was established.
  bool before_connect = false;

  bool is_timeout() const noexcept { return kind == ErrorKind::timeout; }
  bool is_connect() const noexcept {
    return kind == ErrorKind::connect || (kind == ErrorKind::timeout && before_connect);
  }
  // "<kind> error: <message>".
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// A run of bytes plus whatever keeps them alive. Chunks share memory instead of copying it: a
// body made of caller buffers hands those buffers over as they are.
struct Chunk {
  std::shared_ptr<const void> owner;
  std::span<const std::byte> bytes;

  static Chunk from_string(std::string s);
  static Chunk from_vector(std::vector<std::byte> v);
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Producer of a request body. The client asks for the next chunk once libcurl is sending the last
// one it holds, and holds at most two, so a slow source (rate limiter, file read) slows the upload
// instead of filling memory, and a source that takes a while works while the socket drains.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk (an empty chunk is allowed and skipped), std::nullopt at the end of the body,
  // or an error text, which fails the request with ErrorKind::body and that text.
  virtual boost::asio::awaitable<std::expected<std::optional<Chunk>, std::string>> next() = 0;
};

// A source over chunks already in memory (shared, not copied).
std::unique_ptr<BodySource> make_chunks_source(std::vector<Chunk> chunks);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::get;
  // Absolute http:// or https:// URL, already percent-encoded as it must go on the wire.
  std::string url;
  // Sent in this order. Names must be HTTP tokens; values must hold no control byte other than tab
  // (so no CR or LF) and no DEL: anything else is a build error and nothing is sent.
  // A "Content-Length" header (any letter case) declares the body length: the body must then
  // yield exactly that many bytes. Without one, a request with a body is sent chunked.
  std::vector<Header> headers;
  // Absent means no body.
  std::unique_ptr<BodySource> body;
  // Sent on a connection of its own, never on a pooled one. libcurl silently resends a request
  // whose reused connection closed before any answer byte arrived; a call that must not take
  // effect twice (rename, append, ...) asks for this so that such a loss surfaces as an error.
  // The connection is closed once the exchange ends: were it pooled, every such call would leave
  // one more idle connection behind (up to max_idle_per_host), as none of them takes one.
  bool fresh_connection = false;
  // The sending coroutine reads the answer's body to its end (or drops it) before it returns, on
  // the executor it sent from; no other task ever touches the body. A sender on a thread's
  // private loop (base/private_loop.hpp) then has the whole exchange driven on that loop, by an
  // engine of that thread's own. Leave it false for a body handed on to other tasks.
  bool read_by_sender = false;
};

// boost::asio::ip::tcp::endpoint, named without Asio's socket headers (which every user of this
// header would otherwise parse); code that builds or reads endpoints includes <boost/asio/ip/tcp.hpp>.
using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

// Hook through which the client learns the addresses of a host: asked each time a request is
// about to open a new connection to it (never for a request served by a pooled connection), and
// the answer serves only the connections of that request, in the order given. Only the addresses
// of the result are used; the port always comes from the URL. An error fails the request with
// ErrorKind::connect and the given text. Not asked for hosts given as IP addresses, nor with a
// proxy (the proxy resolves the target). A request asks it once at most: a name that libcurl
// resolves in another form than the URL gives (a non-ASCII host, looked up in its ASCII form) is
// then resolved by libcurl itself.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<TcpEndpoint>, std::string>> resolve(std::string host) = 0;
};

struct ProxyConfig {
  // "http://host:port" or "https://host:port". Used for plain and TLS requests alike.
  std::string url;
  // Sent only when both are non-empty.
  std::string username;
  std::string password;
};

// Whether a client accepts `url` as its proxy: an "http" or "https" URL that the transfer engine
// can parse. The refusal is an ErrorKind::build error whose message tells why.
Result<void> check_proxy_url(std::string_view url);

struct ClientConfig {
  // Default User-Agent; a request's own "User-Agent" header wins. Empty sends none.
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // Connection to end of body. Absent: no limit.
  std::optional<std::chrono::milliseconds> request_timeout{std::chrono::milliseconds{120'000}};
  // A pooled connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // Idle pooled connections kept per host ("host:port"); the oldest beyond it are closed. 0 keeps
  // none: every request opens its own connection.
  std::size_t max_idle_per_host = 1024;
  // 0: redirects are returned to the caller as they are.
  long max_redirects = 0;
  // Absent: no proxy at all, whatever the environment says.
  std::optional<ProxyConfig> proxy;
  bool verify_certificates = true;
  // PEM text of extra trusted root certificates, added to the system's roots.
  std::string extra_root_certificates_pem;
  // PEM text of the client's certificate chain and, unless client_key_pem is given, its key.
  std::string client_identity_pem;
  std::string client_key_pem;
  // Absent: libcurl resolves names itself.
  std::shared_ptr<Resolver> resolver;
  // Response bytes buffered ahead of the reader before the transfer pauses.
  std::size_t response_window_bytes = 1 << 20;
  // Body buffers kept for reuse once the chunks handed out in them are dropped. A reader that holds
  // many chunks at once (read-ahead) needs room for what it keeps in flight, or every chunk costs
  // a fresh allocation; this bounds the memory the client keeps while idle.
  std::size_t free_body_buffer_bytes = 64 << 20;
};

// The streamed body of a response. Move-only; dropping it before the end aborts the transfer
// (its connection is then closed rather than pooled).
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::shared_ptr<detail::Transfer> t) noexcept;
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  ~ResponseBody();

  // The exact length the response announced with Content-Length; absent for a chunked or
  // close-delimited body. 0 for HEAD answers and for 1xx, 204 and 304 statuses.
  std::optional<std::uint64_t> announced_length() const noexcept;
  // The next chunk of the body, std::nullopt at its end. A body shorter than its announced length
  // fails with ErrorKind::body.
  boost::asio::awaitable<Result<std::optional<Chunk>>> next_chunk();

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

struct Response {
  int status = 0;
  // Every header of the final response in arrival order (interim 1xx heads are dropped).
  std::vector<Header> headers;
  ResponseBody body;

  // Value of the first header with this name (give it in lower case), if any.
  std::optional<std::string_view> header(std::string_view lower_name) const noexcept;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Builds a client whose transfers are driven on a strand of `executor`. On a Runtime, the client
  // keeps one transfer engine (libcurl multi handle, connection pool) per worker, and a request
  // runs on the engine of the worker that sends it; a request that its sender reads itself
  // (Request::read_by_sender), sent from a thread's private loop, runs on an engine of that loop,
  // made on its first use there and kept until the loop or the client ends. The engines
  // share one pool of free body buffers. Connections are therefore pooled per worker and per
  // private loop. Fails with
  // ErrorKind::build when the configuration is refused (proxy URL, certificate or identity PEM,
  // User-Agent holding control characters).
  static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                    ClientConfig config);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes once the head of the final response has arrived (any status);
  // the body then streams through Response::body. Cancelling the awaiting coroutine aborts the
  // transfer.
  boost::asio::awaitable<Result<Response>> send(Request request);

  // `engines`: one per worker of the runtime the client was created on (empty elsewhere);
  // `home`: the engine of the executor given at creation.
  HttpClient(std::shared_ptr<base::WorkerSet> workers, std::vector<std::shared_ptr<detail::Engine>> engines,
             std::shared_ptr<detail::Engine> home) noexcept;

 private:
  // The engine of the calling worker, so that a transfer's socket events, libcurl's work and the
  // caller's resumption stay on one thread; the home engine for any other caller.
  const std::shared_ptr<detail::Engine>& engine_for_caller() const noexcept;
  // The engine of the private loop `loop` (called on that loop's thread); null if it cannot be
  // made, in which case the caller's usual engine serves.
  std::shared_ptr<detail::Engine> engine_of_loop(boost::asio::io_context& loop);

  std::shared_ptr<base::WorkerSet> workers_;
  std::vector<std::shared_ptr<detail::Engine>> engines_;
  std::shared_ptr<detail::Engine> home_;
  // The engines this client made on private loops, each shared with its loop: whichever ends
  // first (the client or the loop) drops it.
  std::mutex loop_mutex_;
  std::vector<std::shared_ptr<detail::LoopEngineSlot>> loop_slots_;
};

}  // namespace qoz::http
