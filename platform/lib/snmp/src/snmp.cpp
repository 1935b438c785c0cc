/*
 * Copies, appends, compares and frees object identifiers, and frees the variable bindings that
 * hold them. The id arrays come from SnmpUtilMemAlloc and go back through SnmpUtilMemFree, so
 * memory a caller places in these structures must come from the same pair. Freeing nests: a list
 * frees its bindings, a binding its name and value. What was freed is reset to empty, so a second
 * call releases nothing.
 */
#include "plat/snmp.h"

#include <cstdlib>
#include <cstring>

namespace plat {

void* SnmpUtilMemAlloc(UINT bytes) { return std::calloc(1, bytes == 0 ? 1 : bytes); }

void SnmpUtilMemFree(void* memory) { std::free(memory); }

int SnmpUtilOidCpy(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src) {
  if (dst == nullptr || src == nullptr) return 0;
  UINT* ids = nullptr;
  if (src->idLength > 0) {
    ids = static_cast<UINT*>(SnmpUtilMemAlloc(src->idLength * sizeof(UINT)));
    if (ids == nullptr) return 0;
    std::memcpy(ids, src->ids, src->idLength * sizeof(UINT));
  }
  // The old dst->ids is overwritten, not freed, so dst may be uninitialised; one that owns ids
  // must be freed first.
  dst->ids = ids;
  dst->idLength = src->idLength;
  return 1;
}

int SnmpUtilOidAppend(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src) {
  if (dst == nullptr || src == nullptr) return 0;
  if (src->idLength == 0) return 1;
  UINT length = dst->idLength + src->idLength;
  // The joined array is complete before the old one is freed, so a failed allocation leaves dst as
  // it was.
  auto* ids = static_cast<UINT*>(SnmpUtilMemAlloc(length * sizeof(UINT)));
  if (ids == nullptr) return 0;
  if (dst->idLength > 0) std::memcpy(ids, dst->ids, dst->idLength * sizeof(UINT));
  std::memcpy(ids + dst->idLength, src->ids, src->idLength * sizeof(UINT));
  SnmpUtilMemFree(dst->ids);
  dst->ids = ids;
  dst->idLength = length;
  return 1;
}

int SnmpUtilOidNCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b, UINT n) {
  UINT common = a->idLength < b->idLength ? a->idLength : b->idLength;
  if (common > n) common = n;
  for (UINT i = 0; i < common; ++i) {
    if (a->ids[i] != b->ids[i]) return a->ids[i] < b->ids[i] ? -1 : 1;
  }
  // All n compared ids matched. Otherwise an identifier ended before n and the shorter sorts
  // first: {1,4} against {1,4,0} with n = 3 gives -1.
  if (common == n) return 0;
  if (a->idLength == b->idLength) return 0;
  return a->idLength < b->idLength ? -1 : 1;
}

int SnmpUtilOidCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b) {
  // The longer length is the limit; with the shorter, a prefix would compare equal to its
  // extension.
  UINT longer = a->idLength > b->idLength ? a->idLength : b->idLength;
  return SnmpUtilOidNCmp(a, b, longer);
}

void SnmpUtilOidFree(AsnObjectIdentifier* oid) {
  if (oid == nullptr) return;
  SnmpUtilMemFree(oid->ids);
  oid->ids = nullptr;
  oid->idLength = 0;
}

void SnmpUtilAsnAnyFree(AsnAny* value) {
  if (value == nullptr) return;
  if (value->asnType == ASN_OCTETSTRING && value->asnValue.string.dynamic)
    SnmpUtilMemFree(value->asnValue.string.stream);
  else if (value->asnType == ASN_OBJECTIDENTIFIER)
    SnmpUtilOidFree(&value->asnValue.object);
  value->asnType = ASN_NULL;
  value->asnValue = {};
}

void SnmpUtilVarBindFree(SnmpVarBind* binding) {
  if (binding == nullptr) return;
  SnmpUtilOidFree(&binding->name);
  SnmpUtilAsnAnyFree(&binding->value);
}

void SnmpUtilVarBindListFree(SnmpVarBindList* list) {
  if (list == nullptr) return;
  for (UINT i = 0; i < list->len; ++i) SnmpUtilVarBindFree(&list->list[i]);
  SnmpUtilMemFree(list->list);
  list->list = nullptr;
  list->len = 0;
}

}  // namespace plat
