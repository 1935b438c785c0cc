// The bridge's side that talks to the extension agent (platform types only; the net-snmp side
// includes none of them, since both define the same short names).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bridge {

using Name = std::vector<unsigned long>;

struct Answer {
  int status = 0;            // the agent's error status: 0, 2 (noSuchName), 5 (genErr), ...
  Name name;
  unsigned char type = 0;    // the ASN type the agent gave (0x02 INTEGER, 0x04 OCTET STRING, ...)
  long number = 0;           // INTEGER (signed), Counter, Gauge, TimeTicks (unsigned 32 bits)
  std::string text;          // OCTET STRING
};

struct Trap {
  Name enterprise;
  int generic = 0;
  int specific = 0;
};

inline constexpr unsigned char kInteger = 0x02;
inline constexpr unsigned char kOctetString = 0x04;
inline constexpr unsigned char kCounter = 0x41;
inline constexpr unsigned char kGauge = 0x42;
inline constexpr unsigned char kTimeTicks = 0x43;
inline constexpr int kNoSuchName = 2;

// Loads the agent and calls its SnmpExtensionInit with the platform's tick count; the view it
// supports. False (with the reason) when it cannot be used.
bool LoadAgent(const char* path, Name* view, std::string* error);
// One GET or GET-NEXT of one binding.
Answer Query(bool next, const Name& name);
// Waits at most `milliseconds` for the agent's trap event.
bool WaitForTraps(unsigned milliseconds);
// The next pending trap; false when none is left.
bool NextTrap(Trap* trap);

}  // namespace bridge
