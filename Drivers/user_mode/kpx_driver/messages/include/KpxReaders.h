// Readers of the board's list replies. Each reads its own copy of the reply from the first entry,
// never throws, and reports a short or malformed list (counts or names that run past the used
// length) as 0 or FALSE. Names and values go into the caller's buffers only up to their sizes.
#pragma once
#include "KpxMessage.h"
#include "plat/types.h"

// Reply 58: the value of entry `index` ({string name, float value, float second value}) in tenths
// of a degree: trunc(v) * 10 + |trunc(frac(v) * 10)|; 0 when the list has no such entry.
int KpxReadTemperature(const KpxMessage& reply, int index);

// Reply 68: the value of the first entry ({string name, float value}) whose name begins with
// `name`, in hundredths of a volt, magnitude only: trunc(|v|) * 100 + |trunc(frac(v) * 100)|. An
// entry with an empty name ends the search; 0 when nothing matches.
int KpxReadVoltage(const KpxMessage& reply, const char* name);

// Reply 74: reads entries 0 to `index` ({string name, floats Low, High, Panic, Rising, Start})
// into the outputs, which end with entry `index`; an entry with an empty name stops the reading
// early. FALSE, outputs untouched, when the list holds `index` or fewer entries. The name is cut
// to name_size - 1 bytes and terminated; a null name or a size below 1 takes no name.
BOOL KpxReadTemperatureThreshold(const KpxMessage& reply, int index, char* name, int name_size, float* low,
                                 float* high, float* panic, float* rising, float* start);

// Reply 75: Low and High of the first entry ({string name, float Low, float High}) whose name
// begins with `name`. FALSE for no match or an entry with an empty name.
BOOL KpxReadVoltageThresholds(const KpxMessage& reply, const char* name, float* low, float* high);

// Reply 70: searches the entries ({u16 item id, u16 kind, string name, u16 value length, value})
// for `item_id` (as 16-bit values). Each entry examined leaves its kind, its name (cut to
// name_size - 1 and terminated) and its value bytes (at most value_size) in the outputs; TRUE at
// the first match, FALSE after the last entry. A name size below 1 is refused (FALSE, nothing
// written).
BOOL KpxReadStatusItem(const KpxMessage& reply, int item_id, WORD* kind, char* name, int name_size, void* value,
                       int value_size);
