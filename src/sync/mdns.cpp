/*
 * Advertises one service over multicast DNS and finds instances of a browsed type. A Daemon owns a
 * Transport, either a UDP socket or an endpoint of the in-memory bus, and its thread receives
 * packets in a loop: matching queries are answered, and responses fill a browse cache until an
 * instance can be reported. The caller and the daemon's thread share the service, the browse type
 * and the callback under mu_; they are copied under the lock, and sending and calling back happen
 * after it is released. Shutdown says goodbye while the transport is still open, then closes it
 * and joins the thread.
 */
#include "sync/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/logging.h"

namespace glimmerdeck::sync::mdns {

namespace {

// Seconds a receiver may cache the announced records; the goodbye sends 0 in its place.
constexpr std::uint32_t kTtl = 120;

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(int fd) : fd_(fd) {}
  ~UdpTransport() override { close(); }
  void send(const std::string& packet) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // None stands for a time-out, a poll or receive error, an empty datagram and a closed socket
  // alike, so the caller can only go round its loop again.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return std::nullopt;
    // A datagram longer than the buffer is cut to 9000 bytes by recv.
    char buf[9000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Setting fd_ to -1 makes a second close do nothing, which matters because the destructor closes
  // again after an explicit close.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class MemoryEndpointImpl;

}  // namespace

std::unique_ptr<Transport> open_udp_transport() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw AppError::other(std::strerror(errno));
  // Port 5353 is often held by the system's own mDNS responder; both reuse options are set before
  // bind so that the port can be shared.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5353);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close may overwrite it before the message is made.
    int e = errno;
    ::close(fd);
    throw AppError::other(std::strerror(e));
  }
  // Loopback lets other sockets on this machine that joined the group hear these packets, so two
  // instances on one host can find each other. It also brings the daemon its own packets.
  unsigned char ttl = 255, loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // Join the group on every IPv4 interface that can multicast.
  bool joined = false;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      // ifa_addr is null for an interface without an address, so that test has to come before the
      // family is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_MULTICAST)) continue;
      ip_mreq mreq{};
      inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
      mreq.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      // One successful join is enough; an interface that refuses is passed over.
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) joined = true;
    }
    ::freeifaddrs(ifs);
  }
  // With no interface joined, the system picks one through INADDR_ANY. If that fails too, the
  // socket would hear no multicast, so opening it fails.
  if (!joined) {
    ip_mreq mreq{};
    inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      int e = errno;
      ::close(fd);
      throw AppError::other(std::strerror(e));
    }
  }
  return std::make_unique<UdpTransport>(fd);
}

// ---- in-memory bus ----

class MemoryEndpoint final : public Transport {
 public:
  MemoryEndpoint(std::shared_ptr<MemoryBus> bus, std::shared_ptr<MemoryBus::Queue> q)
      : bus_(std::move(bus)), q_(std::move(q)) {}
  ~MemoryEndpoint() override { close(); }
  void send(const std::string& packet) override { bus_->broadcast(packet); }
  // Closing ends the wait but does not drop the queue: packets that arrived before the close are
  // still handed out, in order, before none is returned.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(q_->mu);
    q_->cv.wait_for(lock, timeout, [&] { return !q_->packets.empty() || q_->closed; });
    if (q_->packets.empty()) return std::nullopt;
    std::string p = std::move(q_->packets.front());
    q_->packets.erase(q_->packets.begin());
    return p;
  }
  void close() override {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    q_->cv.notify_all();
  }

 private:
  std::shared_ptr<MemoryBus> bus_;
  std::shared_ptr<MemoryBus::Queue> q_;
};

std::unique_ptr<Transport> MemoryBus::join() {
  // The endpoint owns the queue and the bus keeps only a weak reference, so a destroyed endpoint
  // drops out of later broadcasts. The bus itself must be held by a shared_ptr, or
  // shared_from_this throws.
  auto q = std::make_shared<Queue>();
  {
    std::lock_guard lock(mu_);
    queues_.push_back(q);
  }
  return std::make_unique<MemoryEndpoint>(shared_from_this(), q);
}

std::vector<std::string> MemoryBus::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void MemoryBus::broadcast(const std::string& packet) {
  // The live queues are collected under the bus lock and filled after it is released, so the bus
  // lock and a queue lock are not held together. The shared pointers keep each queue alive
  // meanwhile.
  std::vector<std::shared_ptr<Queue>> live;
  {
    std::lock_guard lock(mu_);
    sent_.push_back(packet);
    for (auto& w : queues_)
      if (auto q = w.lock()) live.push_back(q);
  }
  for (auto& q : live) {
    std::lock_guard lock(q->mu);
    if (q->closed) continue;
    q->packets.push_back(packet);
    q->cv.notify_all();
  }
}

// ---- daemon ----

Daemon::Daemon(std::unique_ptr<Transport> transport, std::chrono::milliseconds query_interval)
    : transport_(std::move(transport)), query_interval_(query_interval) {
  // Started in the constructor body, when the members that run uses are already initialized.
  thread_ = std::thread([this] { run(); });
}

Daemon::~Daemon() { shutdown(); }

dns::Message Daemon::announcement(const Service& s, std::uint32_t ttl) {
  dns::Message m;
  // Marks the message as a response with the authoritative bit set.
  m.flags = 0x8400;
  dns::Record ptr;
  ptr.name = s.type;
  ptr.type = dns::kPtr;
  ptr.ttl = ttl;
  ptr.ptr = s.fullname();
  m.answers.push_back(ptr);
  dns::Record srv;
  srv.name = s.fullname();
  srv.type = dns::kSrv;
  // The cache-flush bit tells receivers to replace older records of this name. The PTR above goes
  // without it, because several devices share the type name and would otherwise push each other
  // out.
  srv.cls = dns::kClassIn | dns::kCacheFlush;
  srv.ttl = ttl;
  srv.srv.port = s.port;
  srv.srv.target = s.host;
  m.additionals.push_back(srv);
  dns::Record txt;
  txt.name = s.fullname();
  txt.type = dns::kTxt;
  txt.cls = dns::kClassIn | dns::kCacheFlush;
  txt.ttl = ttl;
  for (const auto& [k, v] : s.txt) txt.txt.push_back(k + "=" + v);
  m.additionals.push_back(txt);
  dns::Record a;
  a.name = s.host;
  a.type = dns::kA;
  a.cls = dns::kClassIn | dns::kCacheFlush;
  a.ttl = ttl;
  a.a = s.address;
  m.additionals.push_back(a);
  return m;
}

// Encoding comes first, so a name that cannot be encoded throws before service_ changes and
// nothing is advertised.
void Daemon::register_service(const Service& s) {
  std::string packet = dns::encode(announcement(s, kTtl));  // throws on a bad name
  {
    std::lock_guard lock(mu_);
    service_ = s;
  }
  transport_->send(packet);
}

void Daemon::browse(const std::string& type, std::function<void(const BrowseEvent&)> on_event) {
  {
    std::lock_guard lock(mu_);
    browse_type_ = type;
    on_event_ = std::move(on_event);
  }
  send_query();
}

void Daemon::send_query() {
  std::string type;
  {
    std::lock_guard lock(mu_);
    type = browse_type_;
  }
  // The thread's timer runs from construction, so this is reached with no type until browse is
  // called.
  if (type.empty()) return;
  dns::Message q;
  q.questions.push_back({type, dns::kPtr, dns::kClassIn});
  transport_->send(dns::encode(q));
}

// The exchange lets the first call alone do the work, so the destructor may follow an explicit
// shutdown. It must not be called from the browse callback, which runs on the thread joined here.
void Daemon::shutdown() {
  if (stop_.exchange(true)) return;
  std::optional<Service> s;
  {
    std::lock_guard lock(mu_);
    s = service_;
  }
  if (s) {
    try {
      transport_->send(dns::encode(announcement(*s, 0)));
    } catch (const AppError&) {
    }
  }
  transport_->close();
  if (thread_.joinable()) thread_.join();
}

void Daemon::run() {
  // With the default interval, queries fall about 1, 2, 3 and 4 seconds after the start and then
  // every 20 seconds. The receive wait of 200 ms bounds how late a query or a stop is noticed.
  auto next_query = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int early_queries = 0;
  while (!stop_) {
    auto packet = transport_->receive(std::chrono::milliseconds(200));
    if (stop_) break;
    if (packet) {
      if (auto m = dns::decode(*packet)) {
        // An exception from one packet, or from the callback it triggers, is logged here; leaving
        // the thread function would end the process.
        try {
          handle(*m);
        } catch (const std::exception& e) {
          core::logger("glimmerdeck_lib::sync::mdns")->debug("mdns packet: {}", e.what());
        }
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_query) {
      send_query();
      // A few quick queries after start, then the steady interval.
      next_query = now + (early_queries++ < 3 ? std::chrono::milliseconds(1000) : query_interval_);
    }
  }
}

void Daemon::handle(const dns::Message& m) {
  if (m.is_response())
    learn(m);
  else
    answer_query(m);
}

void Daemon::answer_query(const dns::Message& m) {
  std::optional<Service> s;
  {
    std::lock_guard lock(mu_);
    s = service_;
  }
  if (!s) return;
  // Several matching questions in one message still lead to a single reply.
  bool match = false;
  for (const auto& q : m.questions) {
    if (q.type == dns::kPtr || q.type == dns::kAny) match |= dns::same_name(q.name, s->type);
    if (q.type == dns::kSrv || q.type == dns::kTxt || q.type == dns::kAny)
      match |= dns::same_name(q.name, s->fullname());
    if (q.type == dns::kA || q.type == dns::kAny) match |= dns::same_name(q.name, s->host);
  }
  // One answer holds every record a browser needs to resolve the service.
  if (match) transport_->send(dns::encode(announcement(*s, kTtl)));
}

// Works in three steps: PTR records decide which instances are tracked, the other records fill in
// their details, and complete instances are compared with what was last reported. The cache
// outlives the packet, so details may arrive spread over several.
void Daemon::learn(const dns::Message& m) {
  std::vector<BrowseEvent> events;
  std::function<void(const BrowseEvent&)> cb;
  {
    std::lock_guard lock(mu_);
    if (browse_type_.empty()) return;
    cb = on_event_;
    std::vector<const dns::Record*> all;
    for (const auto& r : m.answers) all.push_back(&r);
    for (const auto& r : m.additionals) all.push_back(&r);
    std::vector<std::string> touched;
    for (const auto* r : all) {
      if (r->type == dns::kPtr && dns::same_name(r->name, browse_type_)) {
        if (r->ttl == 0) {
          partial_.erase(r->ptr);
          // A removal is reported only for an instance that was reported as resolved before.
          if (resolved_sig_.erase(r->ptr)) events.push_back({BrowseEvent::ServiceRemoved, {}, r->ptr});
        } else {
          // Creates an empty entry if there is none; a repeated PTR keeps the SRV and TXT already
          // known.
          partial_[r->ptr];
          touched.push_back(r->ptr);
        }
      }
    }
    // A second pass, so that an SRV or TXT placed before its PTR in the same packet still finds
    // the entry.
    for (const auto* r : all) {
      if (r->ttl == 0) continue;
      if (r->type == dns::kSrv && partial_.count(r->name)) {
        partial_[r->name].srv = r->srv;
        touched.push_back(r->name);
      } else if (r->type == dns::kTxt && partial_.count(r->name)) {
        partial_[r->name].txt = r->txt;
        touched.push_back(r->name);
      } else if (r->type == dns::kA) {
        // Addresses are kept for any host, since an A record may come before the SRV that names
        // it.
        auto& list = host_addresses_[r->name];
        std::string ip = dotted(r->a);
        if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
      }
    }
    // Instances resolved by this packet (or whose host address arrived).
    for (auto& [name, p] : partial_) {
      // An address is not required: an instance may be reported with none, and again once its
      // host's address is known.
      if (!p.srv || !p.txt) continue;
      Resolved res;
      res.fullname = name;
      res.port = p.srv->port;
      for (const auto& [host, ips] : host_addresses_)
        if (dns::same_name(host, p.srv->target)) res.addresses = ips;
      for (const auto& t : *p.txt) {
        // "a=b=c" gives key "a" with value "b=c", a bare "a" gives an empty value, and "=x" is
        // dropped for its empty key.
        auto eq = t.find('=');
        std::string k = t.substr(0, eq);
        if (k.empty() || res.txt.count(k)) continue;  // the first value of a key counts
        res.txt[k] = eq == std::string::npos ? std::string() : t.substr(eq + 1);
      }
      std::string sig = std::to_string(res.port) + "|";
      for (const auto& a : res.addresses) sig += a + ",";
      for (const auto& [k, v] : res.txt) sig += k + "=" + v + ";";
      auto it = resolved_sig_.find(name);
      if (it != resolved_sig_.end() && it->second == sig) continue;
      resolved_sig_[name] = sig;
      events.push_back({BrowseEvent::ServiceResolved, std::move(res), {}});
    }
  }
  // Called without mu_, so the callback may use register_service or browse, which take that lock
  // themselves.
  if (cb)
    for (const auto& e : events) cb(e);
}

}  // namespace glimmerdeck::sync::mdns
