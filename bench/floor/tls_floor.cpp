// quorvel-floor-tls: what OpenSSL alone achieves for full TLS 1.3 handshakes with an
// ECDSA P-256 certificate on this machine.
//   --inproc: client and server in one thread per --threads, joined by a BIO pair (no
//             sockets): handshake pairs per second, the pure crypto-and-state-machine cost;
//   --serve PORT: a minimal epoll TLS server (one loop per --threads, SO_REUSEPORT) that
//             completes each handshake and closes on the client's close_notify, for
//             `quorvel-loadgen --scenario churn --raw-tls`: the same cycle as the relay's
//             TLS churn without HTTP or WebSocket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// These deleters let unique_ptr release OpenSSL objects through their own free functions. SSL_free
// also releases the BIOs that the SSL object took over, so no code below frees a BIO itself.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Exactly one mode has to be chosen: inproc, or a port above 0. The cert and key fields are PEM
// file paths that both modes need, and duration is in seconds.
struct Config {
  bool inproc = false;
  int port = 0;
  int threads = 1;
  double duration = 5;
  std::string cert, key;
};

// The monotonic clock keeps a change of the system time from stretching or cutting a run.
double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system time of the whole process, all threads together. In the inproc mode this covers
// both ends of each handshake, which is why the result is given per pair.
double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns null after printing OpenSSL's error queue if any step fails. The certificate is loaded
// before the key so that OpenSSL can reject a key that does not belong to it.
CtxPtr serverContext(const Config& config) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), config.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), config.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  return ctx;
}

// The client does not check the certificate chain, so a self-signed certificate works. No session
// is stored or offered again, which keeps every handshake a full one.
CtxPtr clientContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// One full handshake between fresh client and server objects over a BIO pair.
bool handshakeOnce(SSL_CTX* server, SSL_CTX* client) {
  SslPtr s(SSL_new(server)), c(SSL_new(client));
  BIO *clientBio = nullptr, *serverBio = nullptr;
  // Size 0 asks for OpenSSL's default buffer size in each direction.
  if (!s || !c || BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) != 1) return false;
  // Each SSL object gets one BIO for both reading and writing and owns it from here on.
  SSL_set_bio(c.get(), clientBio, clientBio);
  SSL_set_bio(s.get(), serverBio, serverBio);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  bool clientDone = false, serverDone = false;
  // The two ends take turns because each can only go on with what the other has written. In round
  // 1 the client sends its hello and the server its reply; in round 2 the client finishes and then
  // the server does. A flight larger than the BIO buffer takes more rounds, and the limit of 20
  // turns a handshake that cannot progress into a failure instead of an endless loop.
  for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
    if (!clientDone) clientDone = SSL_do_handshake(c.get()) == 1;
    if (!serverDone) serverDone = SSL_do_handshake(s.get()) == 1;
  }
  return clientDone && serverDone;
}

int runInproc(const Config& config) {
  // The contexts are shared by all threads, while the SSL objects are made anew for each
  // handshake.
  CtxPtr server = serverContext(config), client = clientContext();
  if (!server || !client) return 1;
  std::atomic<uint64_t> total{0}, failures{0};
  double cpuStart = processCpu(), start = nowSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < config.threads; ++t) {
    threads.emplace_back([&] {
      // Counting in locals and adding once at the end keeps the threads from contending for the
      // shared counters during the measurement.
      uint64_t done = 0, failed = 0;
      while (nowSeconds() - start < config.duration) {
        if (handshakeOnce(server.get(), client.get())) ++done;
        else ++failed;
      }
      total += done;
      failures += failed;
    });
  }
  for (auto& thread : threads) thread.join();
  // Taken after the join, so the time of handshakes that ran past the deadline is in the divisor
  // along with their count. As an example, 5 s of CPU over 10000 pairs gives 0.5 ms per pair.
  double elapsed = nowSeconds() - start, cpu = processCpu() - cpuStart;
  std::printf(
      "{\"scenario\": \"floor-tls-inproc\", \"threads\": %d, \"handshakes_per_s\": %.0f, "
      "\"cpu_ms_per_handshake_pair\": %.4f, \"failures\": %llu}\n",
      config.threads, static_cast<double>(total) / elapsed, total > 0 ? cpu / static_cast<double>(total) * 1e3 : 0,
      static_cast<unsigned long long>(failures.load()));
  return 0;
}

// One accepted connection. The destructor closes the descriptor itself because SSL_set_fd leaves
// the socket open when the SSL object is freed.
struct Peer {
  int fd = -1;
  SslPtr ssl;
  bool established = false;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

// Shared by all serving threads and read after they have been joined.
std::atomic<uint64_t> handshakes{0};

// Each thread has its own listener on the same port, and SO_REUSEPORT lets the kernel spread new
// connections over them. A peer therefore stays with one thread and needs no lock. If the port
// cannot be bound, the whole process exits.
void serveLoop(const Config& config, SSL_CTX* ctx, double until) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(config.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("floor-tls: listen");
    std::exit(1);
  }
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listener
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[256];
  char buffer[16384];
  while (nowSeconds() < until) {
    // The 100 ms timeout makes the loop look at the deadline even when no client comes.
    int n = ::epoll_wait(epollFd, events, 256, 100);
    // A descriptor appears at most once in a batch and a peer is freed only while its own event is
    // handled, so the pointers in later events stay valid.
    for (int i = 0; i < n; ++i) {
      auto* peer = static_cast<Peer*>(events[i].data.ptr);
      if (peer == nullptr) {
        // Takes all waiting connections in one go; accept4 fails once the queue is empty.
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          auto fresh = std::make_unique<Peer>();
          fresh->fd = fd;
          fresh->ssl.reset(SSL_new(ctx));
          SSL_set_fd(fresh->ssl.get(), fd);
          SSL_set_accept_state(fresh->ssl.get());
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.ptr = fresh.get();
          ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &add);
          fresh.release();  // owned by the epoll registration until it closes
        }
        continue;
      }
      // Ownership comes back from the epoll registration for this turn. Unless keep is set below,
      // the peer is destroyed at the end of the iteration.
      std::unique_ptr<Peer> owner(peer);
      bool keep = false;
      if (!peer->established) {
        int r = SSL_do_handshake(peer->ssl.get());
        if (r == 1) {
          peer->established = true;
          ++handshakes;
        } else {
          int error = SSL_get_error(peer->ssl.get(), r);
          keep = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
          epoll_event mod{};
          // A handshake that waits to write also needs EPOLLOUT, or nothing would wake it when the
          // socket has room again.
          mod.events = error == SSL_ERROR_WANT_WRITE ? EPOLLIN | EPOLLOUT : EPOLLIN;
          mod.data.ptr = peer;
          if (keep) ::epoll_ctl(epollFd, EPOLL_CTL_MOD, peer->fd, &mod);
        }
      }
      // Runs in the same turn that completes the handshake too, since the client may already have
      // sent its close_notify. The buffer holds the largest plaintext of a TLS record, so one read
      // leaves no rest inside OpenSSL where epoll could not see it.
      if (peer->established) {
        int r = SSL_read(peer->ssl.get(), buffer, sizeof buffer);
        int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(peer->ssl.get(), r);
        keep = r > 0 || error == SSL_ERROR_WANT_READ;
        // The client has sent close_notify, so ours is sent in reply; keep is already false and
        // the peer is closed below.
        if (error == SSL_ERROR_ZERO_RETURN) SSL_shutdown(peer->ssl.get());
      }
      if (keep) {
        owner.release();
      } else {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, peer->fd, nullptr);
      }
    }
  }
  ::close(epollFd);
  ::close(listener);
}

int runServe(const Config& config) {
  CtxPtr ctx = serverContext(config);
  if (!ctx) return 1;
  // Each client takes a descriptor, so the soft limit is raised to the hard limit.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  double start = nowSeconds(), cpuStart = processCpu();
  double until = start + config.duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < config.threads; ++t) threads.emplace_back([&] { serveLoop(config, ctx.get(), until); });
  std::fprintf(stdout, "floor-tls listening on 127.0.0.1:%d\n", config.port);
  // Without the flush the line could stay in the stdio buffer when stdout is a pipe, and a script
  // waiting for it would hang.
  std::fflush(stdout);
  for (auto& thread : threads) thread.join();
  std::fprintf(stderr, "floor-tls: %llu handshakes, %.2f s CPU\n",
               static_cast<unsigned long long>(handshakes.load()), processCpu() - cpuStart);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    // Steps i past the option's value. A missing value reads as an empty string, which atoi turns
    // into 0.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (name == "--inproc") config.inproc = true;
    else if (name == "--serve") config.port = std::atoi(value());
    else if (name == "--threads") config.threads = std::max(1, std::atoi(value()));
    else if (name == "--duration") config.duration = std::atof(value());
    else if (name == "--cert") config.cert = value();
    else if (name == "--key") config.key = value();
    else config.cert.clear();
  }
  // Both paths are required, and the comparison rejects both modes at once as well as neither.
  if (config.cert.empty() || config.key.empty() || (config.inproc == (config.port > 0))) {
    std::fprintf(stderr,
                 "usage: quorvel-floor-tls (--inproc | --serve PORT) --cert CERT.pem --key KEY.pem\n"
                 "                         [--threads 1] [--duration 5]\n");
    return 2;
  }
  return config.inproc ? runInproc(config) : runServe(config);
}
