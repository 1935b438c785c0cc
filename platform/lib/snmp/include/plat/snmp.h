// The SNMP extension-agent interface: object identifiers, values and variable bindings as an
// extension agent and its host exchange them, and the utility calls both use to copy, compare
// and free them. Everything is allocated with SnmpUtilMemAlloc (malloc), so a host frees what an
// agent allocated and the other way round.
#pragma once
#include "plat/types.h"

namespace plat {

using AsnInteger32 = LONG;
using AsnUnsigned32 = UINT;

struct AsnObjectIdentifier {
  UINT idLength = 0;
  UINT* ids = nullptr;
};

struct AsnOctetString {
  BYTE* stream = nullptr;
  UINT length = 0;
  BOOL dynamic = FALSE;  // the stream was allocated and belongs to the value
};

struct AsnAny {
  BYTE asnType = 0;
  union {
    AsnInteger32 number;
    AsnUnsigned32 unsigned32;
    AsnOctetString string;
    AsnObjectIdentifier object;
  } asnValue{};
};

struct SnmpVarBind {
  AsnObjectIdentifier name;
  AsnAny value;
};

struct SnmpVarBindList {
  SnmpVarBind* list = nullptr;
  UINT len = 0;
};

// Request types (the PDU tags).
inline constexpr BYTE SNMP_PDU_GET = 0xA0;
inline constexpr BYTE SNMP_PDU_GETNEXT = 0xA1;
inline constexpr BYTE SNMP_PDU_SET = 0xA3;

// Value types.
inline constexpr BYTE ASN_INTEGER = 0x02;
inline constexpr BYTE ASN_OCTETSTRING = 0x04;
inline constexpr BYTE ASN_NULL = 0x05;
inline constexpr BYTE ASN_OBJECTIDENTIFIER = 0x06;
inline constexpr BYTE ASN_RFC1155_COUNTER = 0x41;
inline constexpr BYTE ASN_RFC1155_GAUGE = 0x42;
inline constexpr BYTE ASN_RFC1155_TIMETICKS = 0x43;

// Error statuses.
inline constexpr AsnInteger32 SNMP_ERRORSTATUS_NOERROR = 0;
inline constexpr AsnInteger32 SNMP_ERRORSTATUS_TOOBIG = 1;
inline constexpr AsnInteger32 SNMP_ERRORSTATUS_NOSUCHNAME = 2;
inline constexpr AsnInteger32 SNMP_ERRORSTATUS_BADVALUE = 3;
inline constexpr AsnInteger32 SNMP_ERRORSTATUS_READONLY = 4;
inline constexpr AsnInteger32 SNMP_ERRORSTATUS_GENERR = 5;

// Generic trap types.
inline constexpr AsnInteger32 SNMP_GENERICTRAP_COLDSTART = 0;
inline constexpr AsnInteger32 SNMP_GENERICTRAP_ENTERSPECIFIC = 6;

void* SnmpUtilMemAlloc(UINT bytes);  // zero-filled; NULL when out of memory
void SnmpUtilMemFree(void* memory);

// Copies src into dst (dst's old contents are not freed). 1 on success, 0 out of memory.
int SnmpUtilOidCpy(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src);
// Appends src's sub-identifiers to dst. 1 on success, 0 out of memory (dst unchanged).
int SnmpUtilOidAppend(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src);
// Compares the first n sub-identifiers (fewer when both are shorter): <0, 0, >0; where one is a
// prefix of the other within n, the shorter sorts first.
int SnmpUtilOidNCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b, UINT n);
int SnmpUtilOidCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b);
void SnmpUtilOidFree(AsnObjectIdentifier* oid);  // frees the ids and empties the identifier

// Frees a value's allocated parts (dynamic strings, identifiers) and makes it ASN_NULL.
void SnmpUtilAsnAnyFree(AsnAny* value);
void SnmpUtilVarBindFree(SnmpVarBind* binding);
void SnmpUtilVarBindListFree(SnmpVarBindList* list);

}  // namespace plat
