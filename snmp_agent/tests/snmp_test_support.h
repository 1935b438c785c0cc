// Bindings by suffix below the agent's prefix, and reading them back.
#pragma once
#include <string>
#include <vector>

#include "agent.h"
#include "plat/snmp.h"

namespace vltsnmp_test {

inline std::vector<UINT> prefix() { return {1, 3, 6, 1, 4, 1, VLTSNMP_ENTERPRISE, 1, 19}; }

// A list of bindings that frees what the agent put in it.
struct Bindings {
  plat::SnmpVarBindList list{};
  explicit Bindings(const std::vector<std::vector<UINT>>& names, bool under_prefix = true) {
    list.len = static_cast<UINT>(names.size());
    list.list = static_cast<plat::SnmpVarBind*>(plat::SnmpUtilMemAlloc(list.len * sizeof(plat::SnmpVarBind)));
    for (UINT i = 0; i < list.len; ++i) {
      std::vector<UINT> ids = under_prefix ? prefix() : std::vector<UINT>{};
      ids.insert(ids.end(), names[i].begin(), names[i].end());
      plat::AsnObjectIdentifier view{static_cast<UINT>(ids.size()), ids.data()};
      plat::SnmpUtilOidCpy(&list.list[i].name, &view);
      list.list[i].value.asnType = plat::ASN_NULL;
    }
  }
  ~Bindings() { plat::SnmpUtilVarBindListFree(&list); }
  plat::SnmpVarBind& operator[](UINT i) { return list.list[i]; }

  // The name's sub-identifiers after the prefix (the whole name when it is not under it).
  std::vector<UINT> suffix(UINT i) {
    std::vector<UINT> ids(list.list[i].name.ids, list.list[i].name.ids + list.list[i].name.idLength);
    auto p = prefix();
    if (ids.size() >= p.size() && std::equal(p.begin(), p.end(), ids.begin())) ids.erase(ids.begin(), ids.begin() + 9);
    return ids;
  }
  std::string text(UINT i) {
    auto& s = list.list[i].value.asnValue.string;
    return std::string(reinterpret_cast<const char*>(s.stream), s.length);
  }
  LONG number(UINT i) { return list.list[i].value.asnValue.number; }
  BYTE type(UINT i) { return list.list[i].value.asnType; }
};

struct QueryResult {
  plat::AsnInteger32 status = -1;
  plat::AsnInteger32 index = -1;
};
inline QueryResult query(BYTE type, Bindings& b) {
  QueryResult r;
  vltsnmp::Query(type, &b.list, &r.status, &r.index);
  return r;
}

// GET of one variable: its number (INTEGER) or -999999 when it failed.
inline LONG get_number(const std::vector<UINT>& suffix) {
  Bindings b({suffix});
  auto r = query(plat::SNMP_PDU_GET, b);
  return r.status == 0 && b.type(0) == plat::ASN_INTEGER ? b.number(0) : -999999;
}
inline std::string get_text(const std::vector<UINT>& suffix) {
  Bindings b({suffix});
  auto r = query(plat::SNMP_PDU_GET, b);
  return r.status == 0 && b.type(0) == plat::ASN_OCTETSTRING ? b.text(0) : "<failed>";
}

}  // namespace vltsnmp_test
