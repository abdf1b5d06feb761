/*
 * Reads the kernel's TCP socket tables from /proc and answers questions about ports and states.
 * Each query rereads both tables through tcpTable, so a caller waiting for a change has to ask
 * again. The rows name no process: the socket inode links them to the descriptors listed in a
 * process's fd directory.
 */
#include "support/tcp_table.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorvel::test {
namespace {

// "0100007F:1F90" -> 8080
std::uint16_t portOf(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  // The kernel prints the port as a plain hexadecimal number, so no byte swap is needed.
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

void readTable(const char* path, std::vector<TcpEntry>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The queue and timer pairs are joined by colons and read as one field each, which makes the
    // inode the tenth.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    out.push_back(TcpEntry{portOf(local), portOf(remote), static_cast<int>(std::stoul(state, nullptr, 16)), inode});
  }
}

}  // namespace

std::vector<TcpEntry> tcpTable() {
  std::vector<TcpEntry> entries;
  readTable("/proc/net/tcp", entries);
  readTable("/proc/net/tcp6", entries);
  return entries;
}

std::vector<std::uint16_t> listeningPortsOf(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkEc;
    std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
    // A descriptor may be closed between the listing and this read; it is skipped, like files and
    // pipes.
    if (linkEc || target.rfind("socket:[", 0) != 0) continue;
    inodes.insert(std::stoul(target.substr(8)));
  }
  // The set merges IPv4 and IPv6 listeners on the same port and puts the result in ascending
  // order.
  std::set<std::uint16_t> ports;
  for (const TcpEntry& e : tcpTable()) {
    if (e.state == kTcpListen && inodes.count(e.inode)) ports.insert(e.localPort);
  }
  return {ports.begin(), ports.end()};
}

// Both ends of a loopback connection have a row, with the ports swapped, so the argument order
// picks the end.
bool establishedConnection(std::uint16_t localPort, std::uint16_t remotePort) {
  for (const TcpEntry& e : tcpTable()) {
    if (e.localPort == localPort && e.remotePort == remotePort && e.state == kTcpEstablished) return true;
  }
  return false;
}

std::optional<int> connectionState(std::uint16_t localPort, std::uint16_t remotePort) {
  for (const TcpEntry& e : tcpTable()) {
    if (e.localPort == localPort && e.remotePort == remotePort) return e.state;
  }
  return std::nullopt;
}

}  // namespace quorvel::test
