// Throughput of the HTTP client on loopback against the curl command-line tool, same server, same
// run. The server runs in a child process, so the CPU time reported for our client is the client's
// alone: "cpu_s_per_GiB" (user + system seconds per GiB moved).
//
//   bench/http/qoz_http_bench --benchmark_min_time=1
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "bench/repeat_source.hpp"
#include "http/http_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qoz::http;
using namespace qoz::bench;

constexpr std::size_t kBlock = 1 << 20;

std::uint16_t g_port = 0;
pid_t g_server = -1;

// GET /<n> answers n bytes; PUT reads the declared body and answers 200.
void serve_connection(tcp::socket s) {
  std::vector<char> block(kBlock, 'x');
  asio::streambuf buf;
  boost::system::error_code ec;
  while (true) {
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    if (head.starts_with("GET")) {
      std::uint64_t size = std::stoull(head.substr(5, head.find(' ', 5) - 5));
      auto h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
      asio::write(s, asio::buffer(h), ec);
      for (std::uint64_t left = size; left > 0 && !ec;) {
        std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        asio::write(s, asio::buffer(block.data(), m), ec);
        left -= m;
      }
    } else {
      auto pos = head.find("Content-Length: ");
      if (pos == std::string::npos) pos = head.find("content-length: ");
      std::uint64_t left = std::stoull(head.substr(pos + 16));
      std::uint64_t buffered = std::min<std::uint64_t>(left, buf.size());
      buf.consume(buffered);
      left -= buffered;
      while (left > 0 && !ec) {
        std::size_t m = s.read_some(asio::buffer(block.data(), std::min<std::uint64_t>(left, kBlock)), ec);
        left -= m;
      }
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
    }
    if (ec) return;
  }
}

void start_server() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  g_server = fork();
  if (g_server == 0) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = acceptor.local_endpoint().port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    while (true) {
      tcp::socket s(io);
      acceptor.accept(s);
      std::thread(serve_connection, std::move(s)).detach();
    }
  }
  if (read(fds[0], &g_port, sizeof g_port) != sizeof g_port) std::abort();
}

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<HttpClient> client = *HttpClient::create(io.get_executor(), ClientConfig{});
  ~Runtime() {
    client.reset();
    work.reset();
    io.stop();
    thread.join();
  }
};

void BM_ClientGet(benchmark::State& state) {
  Runtime rt;
  const std::uint64_t size = kGiB;
  double cpu = 0;
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_SELF);
    auto got = asio::co_spawn(
                   rt.io,
                   [&]() -> asio::awaitable<std::uint64_t> {
                     Request req;
                     req.url = fmt::format("http://127.0.0.1:{}/{}", g_port, size);
                     auto r = co_await rt.client->send(std::move(req));
                     std::uint64_t n = 0;
                     if (!r) co_return 0;
                     while (true) {
                       auto c = co_await r->body.next_chunk();
                       if (!c || !*c) break;
                       n += (*c)->bytes.size();
                     }
                     co_return n;
                   },
                   asio::use_future)
                   .get();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (got != size) state.SkipWithError("short body");
  }
  report_per_gib(state, size, cpu);
}
BENCHMARK(BM_ClientGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientPut(benchmark::State& state) {
  Runtime rt;
  const std::uint64_t size = kGiB;
  double cpu = 0;
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_SELF);
    int status = asio::co_spawn(
                     rt.io,
                     [&]() -> asio::awaitable<int> {
                       Request req;
                       req.method = Method::put;
                       req.url = fmt::format("http://127.0.0.1:{}/put", g_port);
                       req.headers = {{"Content-Length", std::to_string(size)}};
                       req.body = std::make_unique<RepeatSource>(size);
                       auto r = co_await rt.client->send(std::move(req));
                       co_return r ? r->status : 0;
                     },
                     asio::use_future)
                     .get();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (status != 200) state.SkipWithError("upload failed");
  }
  report_per_gib(state, size, cpu);
}
BENCHMARK(BM_ClientPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolGet(benchmark::State& state) {
  run_curl_per_gib(state, fmt::format("http://127.0.0.1:{}/{}", g_port, kGiB), kGiB);
}
BENCHMARK(BM_CurlToolGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolPut(benchmark::State& state) {
  const char* path = "/tmp/qoz_http_bench_1GiB";
  if (!create_sparse_file(path, kGiB)) {
    state.SkipWithError("cannot create the upload file");
    return;
  }
  run_curl_per_gib(state, fmt::format("-H \"Expect:\" -T {} http://127.0.0.1:{}/put", path, g_port), kGiB);
  std::remove(path);
}
BENCHMARK(BM_CurlToolPut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  start_server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_server, SIGTERM);
  waitpid(g_server, nullptr, 0);
  return 0;
}
