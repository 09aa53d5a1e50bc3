/*
 * Tests the DNS packet codec and the discovery engine without touching a network. The codec tests
 * encode an announcement and decode it again, then feed the decoder broken packets. The engine
 * tests join engines to one in-memory bus, where an announcement sent by one ends up in the peer
 * table of the other, so results arrive after a delay and are polled for with a time limit. One
 * test hands the raw packet to a separate Python decoder, because a round trip alone can't show a
 * mistake that encoder and decoder share.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <thread>
#include <vector>

#include "core/error.h"
#include "support/temp_home.h"
#include "sync/discovery_engine.h"
#include "sync/dns_message.h"
#include "sync/mdns.h"

namespace glimmerdeck::sync {
namespace {

using namespace std::chrono_literals;

TEST(DnsMessage, RoundTripWithCompression) {
  mdns::Service s{kServiceType, "glimmerdeck-abc123", "glimmerdeck-abc123.local.", {10, 0, 0, 7}, 4242,
                  {{"device_id", "abc"}, {"hub_mode", "0"}}};
  // The decoder gets only the bytes, so each value checked below has survived the wire format.
  std::string packet = dns::encode(mdns::Daemon::announcement(s, 120));
  auto m = dns::decode(packet);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].ptr, "glimmerdeck-abc123._glimmerdeck._tcp.local.");
  // The order is fixed: SRV, TXT, then A. The checks below index by position, so reordering the
  // records in the announcement breaks them.
  ASSERT_EQ(m->additionals.size(), 3u);
  EXPECT_EQ(m->additionals[0].srv.port, 4242);
  EXPECT_EQ(m->additionals[0].srv.target, "glimmerdeck-abc123.local.");
  EXPECT_EQ(m->additionals[1].txt, (std::vector<std::string>{"device_id=abc", "hub_mode=0"}));
  EXPECT_EQ(m->additionals[2].a, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
  // Compression: the service type is written once.
  std::size_t count = 0;
  // The step past each hit keeps find from returning the same one forever. Written out in full,
  // the type would appear in the PTR's owner and target and in the SRV and TXT owners. The leading
  // underscore keeps the instance name "glimmerdeck-abc123" from being counted.
  for (std::size_t p = 0; (p = packet.find("_glimmerdeck", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 1u);
}

TEST(DnsMessage, MalformedPacketsAreRefused) {
  // The loop starts at length 0, so an empty packet must be refused as well.
  std::string good = dns::encode(mdns::Daemon::announcement(
      {kServiceType, "x", "x.local.", {}, 1, {{"device_id", "d"}}}, 120));
  // Every truncation fails cleanly.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(dns::decode(good.substr(0, n))) << n;
  // A pointer to itself, a forward pointer, a reserved label type, huge counts.
  std::string self = std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12) + "\xC0\x0C" + std::string("\0\1\0\1", 4);
  // The two bytes C0 0C point to offset 12, which is where they stand, right after the 12-byte
  // header. A decoder that simply follows pointers would never return. The lengths are given
  // explicitly because the strings contain zero bytes.
  EXPECT_FALSE(dns::decode(self));
  std::string fwd = std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12) + "\xC0\x20" + std::string("\0\1\0\1", 4);
  // C0 20 points to offset 32, ahead of the name and beyond the end of this 18-byte packet.
  EXPECT_FALSE(dns::decode(fwd));
  std::string reserved = std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12) + "\x80" + std::string("\0\1\0\1", 4);
  EXPECT_FALSE(dns::decode(reserved));
  // Each of the four counts claims 65535 entries, but the packet ends with its header.
  std::string counts("\0\0\x84\0\xff\xff\xff\xff\xff\xff\xff\xff", 12);
  EXPECT_FALSE(dns::decode(counts));
  // A DNS label holds at most 63 bytes, since the top two bits of its length byte mark pointers.
  // The encoder must throw at 64 and not write a length that reads as something else.
  EXPECT_THROW(dns::encode(dns::Message{0, 0, {{std::string(64, 'a') + ".local.", 1, 1}}, {}, {}, {}}), AppError);
}

// The instance name takes only the first six characters of the id: "aaaaaa01" becomes
// "glimmerdeck-aaaaaa". Ids used together in a test must therefore differ within those six.
DiscoveryInfo info(const char* id, std::uint16_t port) {
  return {std::string("glimmerdeck-") + std::string(id).substr(0, 6), port, id, std::string("name-") + id, "pk", false};
}

// Polls f until it holds, for about three seconds at most (100 waits of 30 ms), and returns at
// once on success. A slow machine then only delays a test that passes.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(30ms);
  }
  // One more try, for a condition that came true during the last wait.
  return f();
}

TEST(Discovery, TwoDevicesFindEachOtherNeverThemselves) {
  auto bus = std::make_shared<mdns::MemoryBus>();
  // Both engines join the same bus, each through its own transport. The addresses are only
  // announced, not bound.
  DiscoveryEngine a(bus->join(), info("aaaaaa01", 1001), "10.0.0.1", 100ms);
  DiscoveryEngine b(bus->join(), info("bbbbbb02", 1002), "10.0.0.2", 100ms);
  // A service of the same type without a device id is never listed.
  auto stranger_bus_end = bus->join();
  mdns::Service stranger{kServiceType, "stranger", "stranger.local.", {10, 0, 0, 3}, 9, {{"name", "x"}}};
  stranger_bus_end->send(dns::encode(mdns::Daemon::announcement(stranger, 120)));

  // Exactly one peer each: an engine listing itself or the stranger would show two.
  ASSERT_TRUE(eventually([&] { return a.snapshot().size() == 1 && b.snapshot().size() == 1; }));
  auto pa = a.snapshot()[0];
  EXPECT_EQ(pa.device_id, "bbbbbb02");
  EXPECT_EQ(pa.port, 1002);
  EXPECT_EQ(pa.ip, "10.0.0.2");
  EXPECT_EQ(pa.fullname, "glimmerdeck-bbbbbb._glimmerdeck._tcp.local.");
  EXPECT_EQ(pa.device_name, "name-bbbbbb02");
  // Pins the first key of the JSON object, so moving the fields around fails here.
  EXPECT_EQ(discovered_peer_json(pa).begin().key(), "instance");
  // A goodbye removes the device from the other's table.
  b.shutdown();
  // The wait is far shorter than the 120-second lifetime of the records, so only the goodbye can
  // explain the removal, not expiry.
  EXPECT_TRUE(eventually([&] { return a.snapshot().empty(); }));
}

// Our announcement as another implementation reads it: the first packet a
// device sends, decoded by dnspython.
TEST(Discovery, AnnouncementDecodesWithAnotherDnsLibrary) {
  auto bus = std::make_shared<mdns::MemoryBus>();
  {
    // The engine lives only in this block, so it is gone before the recorded packets are read.
    // Whatever it sends on the way out comes after the front one.
    DiscoveryEngine a(bus->join(), info("aaaaaa01", 1001), "10.0.0.1", 100ms);
    ASSERT_TRUE(eventually([&] { return !bus->sent().empty(); }));
  }
  testkit::TempDir dir;
  const auto wire = dir.path() / "announcement.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(wire, std::ios::binary) << bus->sent().front();
  // mDNS sets the top bit of a unique record's class (cache flush), which
  // dnspython reads as an unknown class: it is noted and cleared first.
  const std::string script =
      "import sys, struct, dns.message, dns.name, dns.rdatatype, dns.wire\n"
      "w = bytearray(open(sys.argv[1], 'rb').read())\n"
      "qd, an, ns, ar = struct.unpack('>HHHH', bytes(w[4:12]))\n"
      "p = dns.wire.Parser(bytes(w), 12)\n"
      "for _ in range(qd):\n"
      "    dns.name.from_wire_parser(p); p.get_struct('!HH')\n"
      "flush = set()\n"
      "for _ in range(an + ns + ar):\n"
      "    name = dns.name.from_wire_parser(p); at = p.current\n"
      "    t, c, ttl, l = p.get_struct('!HHIH'); p.get_bytes(l)\n"
      "    if c & 0x8000: w[at + 2] &= 0x7f; flush.add((name.to_text(), t))\n"
      "m = dns.message.from_wire(bytes(w))\n"
      "print('response' if m.flags & 0x8000 else 'query', 'aa' if m.flags & 0x0400 else '-')\n"
      "for section in (m.answer, m.additional):\n"
      "    for rrset in sorted(section, key=lambda r: (r.rdtype, r.name.to_text())):\n"
      "        for rd in rrset:\n"
      "            f = 'flush' if (rrset.name.to_text(), rrset.rdtype) in flush else 'shared'\n"
      "            print(rrset.name.to_text(), rrset.ttl, f, dns.rdatatype.to_text(rrset.rdtype), rd.to_text())\n";
  // In the script, the class field starts two bytes after the name, behind the type. Clearing the
  // top bit there turns 0x8001 into 0x0001, the ordinary internet class.
  const auto script_file = dir.path() / "decode.py";
  std::ofstream(script_file) << script;
  const auto out_file = dir.path() / "out.txt";
  const std::string cmd = "/usr/bin/python3 " + script_file.string() + " " + wire.string() + " > " + out_file.string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-dnspython is needed (scripts/setup installs it)";
  std::ifstream in(out_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string full = "glimmerdeck-aaaaaa._glimmerdeck._tcp.local.";
  EXPECT_EQ(text.substr(0, text.find('\n')), "response aa");
  // Each expected line is searched for in the whole output, so the order doesn't matter. The PTR
  // is shared because many devices answer for the same type, while the other three records belong
  // to this device alone.
  for (const std::string& line : std::vector<std::string>
       {"_glimmerdeck._tcp.local. 120 shared PTR " + full,
        full + " 120 flush SRV 0 0 1001 glimmerdeck-aaaaaa.local.",
        "glimmerdeck-aaaaaa.local. 120 flush A 10.0.0.1",
        full + " 120 flush TXT \"device_id=aaaaaa01\" \"device_name=name-aaaaaa01\" \"public_key=pk\" \"hub_mode=0\""})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
}

TEST(Discovery, DisabledDiscoveryAdvertisesNothing) {
  ::setenv("GLIMMERDECK_MDNS", "off", 1);
  // Switched off, discovery never opens its transport: nothing is sent, not
  // even on the in-memory bus that stands in for the network here.
  auto bus = std::make_shared<mdns::MemoryBus>();
  // Counts calls of the factory, which is the only way discovery could get a transport here.
  int opened = 0;
  auto open = [&]() -> std::unique_ptr<mdns::Transport> {
    ++opened;
    return bus->join();
  };
  start_discovery(info("cccccc03", 1), open);
  start_discovery(info("dddddd04", 2), open);  // a second start changes nothing
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(discovered_peers_snapshot().empty());
  ::unsetenv("GLIMMERDECK_MDNS");
}

}  // namespace
}  // namespace glimmerdeck::sync
