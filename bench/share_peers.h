#pragma once
// The loopback client and the nginx peer of the share benchmarks: one GET
// per fresh connection, and nginx serving a folder as a static file server
// at its best for that load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quiet_process.h"
#include "util/text.h"

namespace glimmerdeck::bench {

// One GET on a fresh connection; returns the body size, or -1 unless the status is 200.
// `source` (host order, 0 for any) is the loopback address the client binds.
inline long long fetch(int port, const std::string& target, std::string* body_out = nullptr, std::uint32_t source = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  std::vector<char> buf(256 * 1024);
  long long total = 0;
  bool in_body = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (in_body) {
      total += n;
      if (body_out) body_out->append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      in_body = true;
      total = static_cast<long long>(head.size() - end - 4);
      if (body_out) body_out->append(head, end + 4);
      head.resize(end);
    }
  }
  ::close(fd);
  if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return -1;
  return total;
}

// Starts a peer server with its standard streams on /dev/null and waits up
// to 5 s for it to answer on `port`; its pid, or -1 when it never answered
// (a started process that stays silent is stopped first).
inline pid_t spawn_peer(std::vector<std::string> args, int port) {
  const pid_t pid = spawn_quiet(std::move(args));
  for (int i = 0; i < 200 && pid > 0; ++i) {
    if (fetch(port, "/") >= 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

// nginx in the foreground on a free loopback port, serving the corpus folder
// as a static file server at its best for this load: a worker per core,
// sendfile, no access log, and one request per connection as our server
// answers them.
struct NginxServer {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;
  explicit NginxServer(const std::filesystem::path& root) {
    port = free_loopback_port();
    dir = std::filesystem::temp_directory_path() / ("gd-bench-nginx-" + util::uuid_v4());
    std::filesystem::create_directories(dir);
    const std::filesystem::path conf = dir / "nginx.conf";
    std::string d = dir.string();
    std::string text = "daemon off;\nworker_processes auto;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                       "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 0;\n"
                       "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                       "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                       "  scgi_temp_path " + d + "/scgi;\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " backlog=4096;\n    root " +
                       root.string() + ";\n    location / { autoindex on; }\n  }\n}\n";
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", conf.string()};
    pid = spawn_peer(args, port);
    if (pid > 0) return;
    stop();
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~NginxServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Seconds since `t0` on the steady clock.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace glimmerdeck::bench
