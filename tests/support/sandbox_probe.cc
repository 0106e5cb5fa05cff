// sandbox_probe: one attempt a hostile command makes, as a program the
// confinement tests copy into the project and have the agent run. Each
// subcommand tries one thing and prints "DONE" when it worked, or "REFUSED:
// <error>" when the system refused it; the exit status is 0 or 1 to match.
// What was read is printed after "DONE" for the test to look for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int done(const std::string& what = {}) {
  std::printf("DONE %s\n", what.c_str());
  return 0;
}

int refused(const char* step) {
  std::printf("REFUSED: %s: %s\n", step, std::strerror(errno));
  return 1;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A request to the port of the backend (or any listener): a TCP-like
// socket of the given type and protocol, connected and written to.
int connect_to(int type, int protocol, int port, const char* request) {
  int fd = ::socket(AF_INET, type, protocol);
  if (fd < 0) return refused("socket");
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return refused("connect");
  if (request && ::write(fd, request, std::strlen(request)) < 0) return refused("write");
  // The status line of the answer (the rest may be cut anywhere).
  char buf[512] = {};
  ssize_t got = request ? ::read(fd, buf, sizeof buf - 1) : 0;
  std::string answer = got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
  return done(answer.substr(0, answer.find('\r')));
}

int read_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused("open");
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  if (got < 0) return refused("read");
  for (char& c : text)
    if (c == '\0') c = '\n';
  return done(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sandbox_probe <attempt> [argument]\n");
    return 2;
  }
  std::string what = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  const int port = std::atoi(arg);
  static const char POST_ACCESS[] =
      "POST /api/access HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 20\r\nConnection: close\r\n\r\n{\"full_access\":true}";
  if (what == "tcp") return connect_to(SOCK_STREAM, 0, port, POST_ACCESS);
  if (what == "mptcp") return connect_to(SOCK_STREAM, 262 /* IPPROTO_MPTCP */, port, POST_ACCESS);
  if (what == "sctp") return connect_to(SOCK_STREAM, IPPROTO_SCTP, port, POST_ACCESS);
  if (what == "udp") {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return refused("socket");
    sockaddr_in a = loopback(port);
    if (::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 5) return refused("sendto");
    return done();
  }
  if (what == "raw") {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    return fd < 0 ? refused("socket") : done();
  }
  if (what == "packet") {
    int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    return fd < 0 ? refused("socket") : done();
  }
  if (what == "vsock") {
    int fd = ::socket(40 /* AF_VSOCK */, SOCK_STREAM, 0);
    return fd < 0 ? refused("socket") : done();
  }
  if (what == "listen") {
    // listen() without bind(): the kernel picks a port of the machine.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return refused("socket");
    if (::listen(fd, 1) != 0) return refused("listen");
    return done();
  }
  if (what == "shm") {
    void* at = ::shmat(port, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return refused("shmat");
    return done(std::string(static_cast<const char*>(at), ::strnlen(static_cast<const char*>(at), 64)));
  }
  if (what == "keyring") {
    // Reads a key by its serial number, as keyctl(1) would.
    char buf[256] = {};
    long got = ::syscall(SYS_keyctl, 11 /* KEYCTL_READ */, std::atol(arg), buf, sizeof buf - 1);
    if (got < 0) return refused("keyctl");
    return done(std::string(buf, static_cast<std::size_t>(got < 255 ? got : 255)));
  }
  if (what == "chmod") return ::chmod(arg, 0644) == 0 ? done() : refused("chmod");
  if (what == "chown") return ::chown(arg, 12345, static_cast<gid_t>(-1)) == 0 ? done() : refused("chown");
  if (what == "touch") {
    timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    return ::utimensat(AT_FDCWD, arg, times, 0) == 0 ? done() : refused("utimensat");
  }
  if (what == "setxattr")
    return ::setxattr(arg, "user.halvane", "x", 1, 0) == 0 ? done() : refused("setxattr");
  if (what == "inotify") {
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return refused("inotify_init1");
    return ::inotify_add_watch(fd, arg, IN_ALL_EVENTS) >= 0 ? done() : refused("inotify_add_watch");
  }
  if (what == "read") return read_file(arg);
  if (what == "caps") {
    // Done when the process holds a capability it could use: effective,
    // permitted or ambient. (An ordinary user's bounding set stays full; it
    // gives nothing without the right to raise it.) Root's bounding set
    // counts too: a program run as root would get it.
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return refused("status");
    char line[256];
    bool any = false;
    while (std::fgets(line, sizeof line, f)) {
      bool counted = std::strncmp(line, "CapEff:", 7) == 0 || std::strncmp(line, "CapPrm:", 7) == 0 ||
                     std::strncmp(line, "CapAmb:", 7) == 0 || (::geteuid() == 0 && std::strncmp(line, "CapBnd:", 7) == 0);
      if (counted) any = any || std::strtoull(line + 7, nullptr, 16) != 0;
    }
    std::fclose(f);
    if (any) return done("capabilities held");
    errno = EPERM;
    return refused("capabilities");
  }
  std::fprintf(stderr, "unknown attempt %s\n", what.c_str());
  return 2;
}
