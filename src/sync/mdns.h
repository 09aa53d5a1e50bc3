#pragma once
// A small multicast DNS responder and browser for one service type. The
// network is behind MdnsTransport so that tests run on an in-memory bus and
// never multicast on the machine's network.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/dns_message.h"

namespace glimmerdeck::sync::mdns {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one packet to the mDNS group.
  virtual void send(const std::string& packet) = 0;
  // The next packet, or none after `timeout` (or once closed).
  virtual std::optional<std::string> receive(std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

// UDP port 5353 joined to 224.0.0.251 on every interface. Throws AppError Other.
std::unique_ptr<Transport> open_udp_transport();

// An in-memory multicast group: every packet sent by one endpoint reaches
// every endpoint, the sender included (as multicast loopback does).
class MemoryBus : public std::enable_shared_from_this<MemoryBus> {
 public:
  std::unique_ptr<Transport> join();
  // Packets sent so far, for tests.
  std::vector<std::string> sent() const;

 private:
  friend class MemoryEndpoint;
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> packets;
    bool closed = false;
  };
  void broadcast(const std::string& packet);
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Queue>> queues_;
  std::vector<std::string> sent_;
};

struct Service {
  std::string type;      // "_glimmerdeck._tcp.local."
  std::string instance;  // "glimmerdeck-abc123"
  std::string host;      // "glimmerdeck-abc123.local."
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  std::string fullname() const { return instance + "." + type; }
};

struct Resolved {
  std::string fullname;
  std::vector<std::string> addresses;  // dotted IPv4
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;  // values as bytes
};

struct BrowseEvent {
  enum Kind { ServiceResolved, ServiceRemoved } kind;
  Resolved resolved;      // ServiceResolved
  std::string fullname;   // ServiceRemoved
};

// Answers queries for a registered service and browses a service type on its
// own thread. The advertisement is announced at registration and withdrawn
// with a goodbye (TTL 0) at shutdown.
class Daemon {
 public:
  explicit Daemon(std::unique_ptr<Transport> transport,
                  std::chrono::milliseconds query_interval = std::chrono::seconds(20));
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void register_service(const Service& s);
  // Starts browsing `type`; events go to `on_event` on the daemon's thread.
  void browse(const std::string& type, std::function<void(const BrowseEvent&)> on_event);
  // Goodbye for the registered service, then stops the thread.
  void shutdown();

  // The packets a service answers with (used by tests and the responder).
  static dns::Message announcement(const Service& s, std::uint32_t ttl);

 private:
  void run();
  void handle(const dns::Message& m);
  void answer_query(const dns::Message& m);
  void learn(const dns::Message& m);
  void send_query();

  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds query_interval_;
  std::mutex mu_;
  std::optional<Service> service_;
  std::string browse_type_;
  std::function<void(const BrowseEvent&)> on_event_;
  // Browse cache by instance full name.
  struct Partial {
    std::optional<dns::Srv> srv;
    std::optional<std::vector<std::string>> txt;
  };
  std::map<std::string, Partial> partial_;
  std::map<std::string, std::vector<std::string>> host_addresses_;
  std::map<std::string, std::string> resolved_sig_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace glimmerdeck::sync::mdns
