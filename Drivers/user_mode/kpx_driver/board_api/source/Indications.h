// Board indications: the conditions the management board reports (board message 26, reason
// codes 1800 to 1814) turned into the event kinds of the board API, with a diagnostic line and
// an error entry of the event source "KPX Agent Alert" as the configured log level asks.
#pragma once
#include "KpxMessage.h"
#include "plat/types.h"

inline constexpr DWORD kKindNoEvent = 17;  // not an event for the caller: keep waiting

inline constexpr const char* kIndicationSource = "KPX Agent Alert";
inline constexpr const char* kIndicationLogLevelValue = "KPX Indication Log Level";

// Writes the kind for the indication's reason code (code 0 leaves *kind untouched and does
// nothing else), reports it to the event log when the log level lets it through, and writes the
// diagnostic line. Never throws.
void GetReasonCode(const KpxMessage& indication, DWORD* kind);

// The event-log step alone: an entry for `code` (site 363) when the log level is above
// `threshold`. Never throws.
void ReportIndication(WORD code, DWORD threshold);
