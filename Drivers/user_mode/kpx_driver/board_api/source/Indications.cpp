/*
 * Turns the code in the first word of a board indication into a kind for the caller, an event log
 * entry and a debug line. GetReasonCode looks the code up in a fixed table, stores the kind, and
 * then reports only if the log level from the registry reaches the entry's gate. ReportIndication
 * writes the same sort of entry for a code its caller supplies, without the table. Neither lets an
 * ordinary failure reach its caller.
 */
#include "Indications.h"

#include <cstdio>

#include "Exception.h"
#include "HostInfo.h"
#include "NT_EvtLog.h"
#include "NT_Reg.h"
#include "dbgprint.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/sysinfo.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";
// High enough for both gates, so an unreadable setting suppresses nothing in GetReasonCode.
constexpr DWORD kDefaultLevel = 2;
constexpr int kReportSite = 363;
constexpr int kUnknownSite = 500;

struct Indication {
  WORD code;
  DWORD kind;
  DWORD gate;  // reported when the level is at least this
  int site;
  const char* line;
};

// Reported at any level but 0: the board's own failures and a failing power supply.
constexpr DWORD kAlways = 1;
constexpr DWORD kVerbose = 2;

constexpr Indication kIndications[] = {
    {1800, kKindNoEvent, kVerbose, kReportSite, "INDICATION:Access Violation\n"},
    {1801, 9, kVerbose, 413, "INDICATION:Battery Low\n"},
    {1802, 8, kVerbose, 419, "INDICATION:Battery Malfunction\n"},
    {1803, kKindNoEvent, kAlways, 425, "INDICATION:Battery Malfunction\n"},
    {1804, kKindNoEvent, kVerbose, 431, "INDICATION:Privilege Violation\n"},
    {1805, kKindNoEvent, kAlways, 437, "INDICATION:Server Hung\n"},
    {1806, kKindNoEvent, kAlways, 443, "INDICATION:BVX Boot Error Code\n"},
    {1807, kKindNoEvent, kVerbose, 449, "INDICATION:Tempature Low\n"},
    {1808, 12, kVerbose, 455, "INDICATION:Tempature High\n"},
    {1809, kKindNoEvent, kVerbose, 461, "INDICATION:Tempature Falling\n"},
    {1810, kKindNoEvent, kVerbose, 467, "INDICATION:Tempature Rising\n"},
    {1811, 5, kVerbose, 473, "INDICATION:AC Power Low\n"},
    {1812, 5, kVerbose, 479, "INDICATION:Ac Power High\n"},
    {1813, 5, kAlways, 485, "INDICATION:AC Power Fail\n"},
    {1814, kKindNoEvent, kVerbose, 491, "INDICATION:AC Power Fail\n"},
};

const Indication* Find(WORD code) {
  for (const Indication& i : kIndications)
    if (i.code == code) return &i;
  return nullptr;
}

// "KPX Indication Log Level", read afresh each time; 2 when the key or value cannot be read.
DWORD LogLevel() {
  DWORD level = kDefaultLevel;
  try {
    NT_Reg key;
    key.Open(kKey, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    if (!key.QueryDword(kIndicationLogLevelValue, &level)) level = kDefaultLevel;
  } catch (const Exception&) {
    level = kDefaultLevel;
  }
  return level;
}

// One error entry: id = the code, the computer name, raw data "KRPAPI::GetReasonCode()@site".
void Report(ErrorReporting& site_report, WORD code, int site) {
  char name[16] = {};
  HostComputerName(name);
  const char* strings[1] = {name};
  site_report.Report(code, site, 1, strings, plat::EVENTLOG_ERROR_TYPE);
}

}  // namespace

void GetReasonCode(const KpxMessage& indication, DWORD* kind) {
  const char* line = nullptr;
  char unknown[48];
  try {
    WORD code = indication.GetWord(0);
    // Code 0 leaves *kind as the caller set it, so the caller must give it a value beforehand.
    if (code == 0) return;
    const Indication* known = Find(code);
    // The kind is stored first: a failing report below cannot leave a stale one.
    *kind = known != nullptr ? known->kind : kKindNoEvent;
    if (known != nullptr) {
      line = known->line;
    } else {
      // Even the largest code, 65535, gives 28 characters and the NUL, well inside the 48 bytes.
      std::snprintf(unknown, sizeof unknown, "INDICATION:Unknown [%d] \n", code);
      line = unknown;
    }
    ErrorReporting source(kIndicationSource);
    ErrorReporting site_report("KRPAPI", "GetReasonCode");
    DWORD level = LogLevel();
    DWORD gate = known != nullptr ? known->gate : kVerbose;
    // At level 1, code 1813 (gate 1) is logged but 1812 (gate 2) is not; an unlisted code also
    // needs level 2.
    if (level >= gate) Report(site_report, code, known != nullptr ? known->site : kUnknownSite);
    // Printed whatever the level, but only if nothing above has thrown.
    DebugPrint("%s", line);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("Error Getting an Indication Code\n");
  }
}

void ReportIndication(WORD code, DWORD threshold) {
  try {
    ErrorReporting source(kIndicationSource);
    ErrorReporting site_report("KRPAPI", "GetReasonCode");
    // Strictly above the threshold, unlike the gate test in GetReasonCode: level 2 reports for
    // threshold 1 but not for threshold 2.
    if (LogLevel() > threshold) Report(site_report, code, kReportSite);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
  }
}
