// quorvel-floor-write: the syscall floor of fan-out on this machine. One thread writes
// the same prebuilt WebSocket frame to N connected loopback sockets (one write() per
// socket per message, or writev() of a batch of frames per socket), another thread reads
// and discards. No parsing, no rooms, no locks: what is left is the kernel's cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The payload must stay below 126 so that its length fits in the frame's second byte, and the
// batch must not exceed IOV_MAX, the most that writev takes.
struct Config {
  int connections = 1000;
  int payload = 70;  // relay payload: "c123: " and a 64-byte message
  int batch = 1;     // frames per syscall; 1 = write(), more = writev()
  double duration = 5;
  double warmup = 1;
};

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Measures the calling thread alone, so the writer and the reader each have to call it themselves.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Closes every descriptor it holds when it goes.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

// Options come in pairs of name and value. An odd argc means that every name had a value: "--batch
// 1 --payload" gives argc 4 and is refused although the loop never looks at the last name. Text
// that is not a number reads as 0, which connections and batch do not allow.
bool parse(int argc, char** argv, Config& config) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    double value = std::atof(argv[i + 1]);
    if (name == "--connections") config.connections = static_cast<int>(value);
    else if (name == "--payload") config.payload = static_cast<int>(value);
    else if (name == "--batch") config.batch = static_cast<int>(value);
    else if (name == "--duration") config.duration = value;
    else if (name == "--warmup") config.warmup = value;
    else return false;
  }
  return (argc % 2) == 1 && config.connections > 0 && config.batch > 0 && config.payload >= 0 &&
         config.payload < 126 && config.batch <= IOV_MAX;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!parse(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: quorvel-floor-write [--connections 1000] [--payload 70 (<126)] [--batch 1]\n"
                 "                           [--duration 5] [--warmup 1]\n");
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // Every socket is put here as soon as it exists, so the early returns below close them too.
  Fds owned;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  owned.fds.push_back(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one and getsockname writes it back into
  // address for the connects.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<int> readers, writers;
  int one = 1;
  // Each connect is followed by its accept in the same thread. This does not block because the
  // kernel completes a loopback connect as soon as the connection is in the listener's backlog.
  for (int i = 0; i < config.connections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    owned.fds.push_back(fd);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(2 + i % 16));
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      std::perror("accept");
      return 1;
    }
    // Nagle's algorithm is switched off for this end so that a small frame does not wait for the
    // acknowledgement of an earlier one.
    owned.fds.push_back(accepted);
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    readers.push_back(fd);
    writers.push_back(accepted);
  }

  // The prebuilt frame: unmasked text frame, FIN set, payload of '.'s.
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  // The mask bit is clear and the length takes one byte: a payload of 70 makes a frame of 72
  // bytes.
  frame.push_back(static_cast<char>(config.payload));
  frame.append(static_cast<std::size_t>(config.payload), '.');
  // All entries point at the same bytes, so frame must not change or be resized from here on.
  std::vector<iovec> batch(static_cast<std::size_t>(config.batch),
                           iovec{frame.data(), frame.size()});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<double> readerCpu{0};
  // Only the reading ends are made non-blocking. The writing ends block when a socket buffer is
  // full, so the writer cannot run ahead of the reader by more than the buffers hold.
  std::thread reader([&] {
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : readers) {
      int flags = 1;
      ::ioctl(fd, FIONBIO, &flags);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    std::unique_ptr<char[]> buffer(new char[256 * 1024]);
    epoll_event events[512];
    while (!stop.load(std::memory_order_relaxed)) {
      // The timeout lets the thread notice stop when nothing arrives. One read per event is
      // enough, as level-triggered epoll reports what is left again.
      int n = ::epoll_wait(epollFd, events, 512, 50);
      uint64_t got = 0;
      for (int i = 0; i < n; ++i) {
        ssize_t r = ::read(events[i].data.fd, buffer.get(), 256 * 1024);
        if (r > 0) got += static_cast<uint64_t>(r);
      }
      bytesRead.fetch_add(got, std::memory_order_relaxed);
    }
    // The thread stores its own CPU time before it ends, and the join makes it visible to the
    // writer. It covers the thread's whole life, warmup included.
    readerCpu.store(threadCpu());
    ::close(epollFd);
  });

  const int64_t start = nowNs();
  const int64_t measureFrom = start + static_cast<int64_t>(config.warmup * 1e9);
  const int64_t measureTo = measureFrom + static_cast<int64_t>(config.duration * 1e9);
  bool measuring = false;
  uint64_t bytesAtStart = 0;
  double cpuAtStart = 0;
  uint64_t syscalls = 0, syscallsAtStart = 0;
  for (;;) {
    // The results of the writes are not used for counting; deliveries come from the bytes that the
    // reader got.
    for (int fd : writers) {
      if (config.batch == 1) ::write(fd, frame.data(), frame.size());
      else ::writev(fd, batch.data(), config.batch);
    }
    // One call per socket, whatever the batch: 1000 sockets with a batch of 8 add 1000 syscalls
    // for 8000 frames.
    syscalls += writers.size();
    int64_t now = nowNs();
    // The first pass to end after the warmup takes all starting values together. The clock is read
    // once per pass, not per write, to keep its cost out of the figures.
    if (!measuring && now >= measureFrom) {
      measuring = true;
      bytesAtStart = bytesRead.load();
      cpuAtStart = threadCpu();
      syscallsAtStart = syscalls;
    }
    if (now >= measureTo) break;
  }
  // Read before the reader is told to stop, so bytes it drains afterwards are not counted.
  uint64_t bytes = bytesRead.load() - bytesAtStart;
  double writerCpu = threadCpu() - cpuAtStart;
  double elapsed = static_cast<double>(nowNs() - measureFrom) / 1e9;
  stop.store(true);
  reader.join();
  // With frames of 72 bytes, 7200000 bytes make 100000 deliveries. If the writer used 0.5 s of CPU
  // for them, writer_cpu_per_m is 5 seconds per million.
  double deliveries = static_cast<double>(bytes) / static_cast<double>(frame.size());
  std::printf(
      "{\"scenario\": \"floor-write\", \"connections\": %d, \"frame_bytes\": %zu, \"batch\": %d, "
      "\"deliveries_per_s\": %.0f, \"syscalls_per_s\": %.0f, \"writer_cpu_per_m\": %.4f, "
      "\"writer_cores\": %.2f, \"reader_cpu_s\": %.2f}\n",
      config.connections, frame.size(), config.batch, deliveries / elapsed,
      static_cast<double>(syscalls - syscallsAtStart) / elapsed,
      deliveries > 0 ? writerCpu / deliveries * 1e6 : 0, writerCpu / elapsed, readerCpu.load());
  return 0;
}
