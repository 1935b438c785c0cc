// VltSnmp's answer to a request (SnmpExtensionQuery) over arbitrary names, as SNMP managers
// send them through the host. Input: byte 0 picks the request (GET, GETNEXT, SET, another tag),
// byte 1 bit 0 puts every name below the agent's view; then the bindings, each
// [count][count sub-identifiers, one byte each, 0xFF: four bytes little-endian follow]
// [value type][value length][value bytes] (at most 16).
//
// A GET that succeeds keeps each name and gives an integer or a text of at most 1023 bytes; a
// GETNEXT that succeeds moves each name forward, to a variable of the view or just past it (a
// name beyond the view, which the host never passes, gets the name past it too); a failure names
// one of the bindings. Everything the agent left in the bindings is freed (the
// leak check sees the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent.h"
#include "plat/snmp.h"
#include "plat/testing/temp_machine.h"

namespace {

using namespace plat;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  UINT id() {
    std::uint8_t b = byte();
    if (b != 0xFF) return b;
    UINT v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<UINT>(byte()) << (8 * i);
    return v;
  }
};

testkit::TempNet& Machine() {
  static auto* net = new testkit::TempNet("FUZZ");  // lives to process end: no teardown under libFuzzer
  return *net;
}

bool Below(const AsnObjectIdentifier& name, const AsnObjectIdentifier& view) {
  return name.idLength >= view.idLength && SnmpUtilOidNCmp(&name, &view, view.idLength) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine();
  if (size < 2) return 0;
  static const BYTE kRequests[] = {SNMP_PDU_GET, SNMP_PDU_GETNEXT, SNMP_PDU_SET, 0xA2};
  const BYTE request = kRequests[data[0] % 4];
  const bool under_view = data[1] & 1;
  const AsnObjectIdentifier& view = vltsnmp::MibPrefix();
  vltsnmp::Values = vltsnmp::MibValues{};
  vltsnmp::SystemDetectionFlags = 0;

  Reader in{data + 2, size - 2};
  std::vector<std::vector<UINT>> names;
  SnmpVarBindList list{};
  std::vector<SnmpVarBind> bindings;
  while (in.more() && bindings.size() < 16) {
    std::vector<UINT> ids;
    if (under_view) ids.assign(view.ids, view.ids + view.idLength);
    for (int n = in.byte(); n > 0; --n) ids.push_back(in.id());
    SnmpVarBind binding{};
    AsnObjectIdentifier name{static_cast<UINT>(ids.size()), ids.data()};
    Check(SnmpUtilOidCpy(&binding.name, &name) != 0 || ids.empty());
    binding.value.asnType = in.byte();
    const std::uint8_t length = in.byte();
    if (binding.value.asnType == ASN_OCTETSTRING) {
      auto* stream = static_cast<BYTE*>(SnmpUtilMemAlloc(length ? length : 1));
      for (int i = 0; i < length; ++i) stream[i] = in.byte();
      binding.value.asnValue.string = {stream, length, TRUE};
    } else {
      binding.value.asnType = binding.value.asnType == ASN_INTEGER ? ASN_INTEGER : ASN_NULL;
      for (int i = 0; i < 4; ++i) binding.value.asnValue.unsigned32 |= static_cast<UINT>(in.byte()) << (8 * i);
    }
    names.push_back(std::move(ids));
    bindings.push_back(binding);
  }
  list.len = static_cast<UINT>(bindings.size());
  list.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(static_cast<UINT>((list.len ? list.len : 1) * sizeof(SnmpVarBind))));
  for (UINT i = 0; i < list.len; ++i) list.list[i] = bindings[i];

  AsnInteger32 status = -1, index = -1;
  vltsnmp::Query(request, &list, &status, &index);
  if (status != SNMP_ERRORSTATUS_NOERROR) {
    Check(index >= 1 && static_cast<UINT>(index) <= list.len);
  } else {
    Check(index == 0 && (request == SNMP_PDU_GET || request == SNMP_PDU_GETNEXT || list.len == 0));
    for (UINT i = 0; i < list.len; ++i) {
      const SnmpVarBind& b = list.list[i];
      AsnObjectIdentifier before{static_cast<UINT>(names[i].size()), names[i].data()};
      const int order = SnmpUtilOidCmp(&b.name, &before);
      if (request == SNMP_PDU_GET) {
        Check(order == 0);
      } else if (!Below(b.name, view)) {
        // Past the view: its prefix with the last sub-identifier one up. A name beyond the view
        // gets it too (the host sends none: it passes only names of the view).
        Check(b.name.idLength == view.idLength && SnmpUtilOidNCmp(&b.name, &view, view.idLength - 1) == 0 &&
              b.name.ids[view.idLength - 1] == view.ids[view.idLength - 1] + 1 && b.value.asnType == ASN_NULL);
        Check(order > 0 || (!Below(before, view) && SnmpUtilOidCmp(&before, &view) > 0));
        continue;
      } else {
        Check(order > 0);
      }
      if (b.value.asnType == ASN_OCTETSTRING) {
        Check(b.value.asnValue.string.length <= vltsnmp::kTextSize - 1);
      } else {
        Check(b.value.asnType == ASN_INTEGER || b.value.asnType == ASN_RFC1155_COUNTER ||
              b.value.asnType == ASN_RFC1155_GAUGE);
      }
    }
  }
  SnmpUtilVarBindListFree(&list);
  return 0;
}
