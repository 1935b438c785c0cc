#include "Trelgate.h"

#include <cstring>
#include <string>

#include "plat/machine.h"
#include "plat/pipes.h"
#include "plat/registry.h"

namespace {
constexpr const char* kModemsSetting = "Modems";

bool ServerTakesClients(const std::string& machine) {
  // A probe, not a connection: TRUE only while an instance is listening. It never waits, so a
  // modem server that is busy or gone costs nothing.
  std::string pipe = "\\\\" + machine + "\\pipe\\ModemServer";
  return plat::WaitNamedPipe(pipe.c_str(), plat::NMPWAIT_NOWAIT) != FALSE;
}
}  // namespace

extern "C" int GetFirstAvailableModem(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  auto entries = plat::registry::read_multi_sz(plat::machine::local_root(), plat::settings::kKey, kModemsSetting);
  if (!entries) return 0;
  for (const std::string& entry : *entries) {
    auto colon = entry.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == entry.size() || entry.size() > static_cast<std::size_t>(size)) continue;
    if (!ServerTakesClients(entry.substr(0, colon))) continue;
    std::memcpy(buffer, entry.c_str(), entry.size() + 1);
    return 1;
  }
  return 0;
}
