// The typed board messages the host builds. Each sets the id and then the length after its last
// field. Inputs that would not fit the 1000-byte payload (long names, many entries, negative
// counts) throw MemoryException and build nothing: callers catch it like any other failure.
#pragma once
#include "KpxMessage.h"
#include "plat/types.h"

// A list message (2, 52, 55): the id, an entry count of 0 at offset 0, length 2. The Append
// builders add one entry each after the last, raise the count and set the length to cover it.
KpxMessage KpxMakeList(WORD id);

// Add status item (2): u16 item id, u16 kind, string name, then the value read from `value` by
// kind: 0 one byte, 1 a u16, 2 and 3 a u32, 4 a u16 value length and that many bytes. A kind
// outside 0 to 4 adds no item (returns false). A null value puts zeros for kinds 0 to 3.
bool KpxAppendStatusItem(KpxMessage& message, int item_id, int kind, const char* name, int value_length,
                         const void* value);

// Set temperature thresholds (52): string sensor name, floats Low, High, Panic, Rising, Start.
void KpxAppendTemperatureThreshold(KpxMessage& message, const char* name, float low, float high, float panic,
                                   float rising, float start);
// Set voltage thresholds (55): string rail name, floats Low, High.
void KpxAppendVoltageThreshold(KpxMessage& message, const char* name, float low, float high);

// Agent alert (4): u16 code, u16 n, n bytes; length n + 4.
KpxMessage KpxMakeAgentAlert(int code, const void* data, int n);
// Begin update (10): u16 value; length 2.
KpxMessage KpxMakeBeginUpdate(WORD value);
// Add or modify user (16): strings user name, description, password, then the byte 'A'.
KpxMessage KpxMakeUser(const char* user_name, const char* description, const char* password);
// Delete status items (17): u16 n, n u16 item ids; length 2n + 2.
KpxMessage KpxMakeDeleteStatusItems(const WORD* item_ids, int n);
// Delete user (18): string user name.
KpxMessage KpxMakeDeleteUser(const char* user_name);
// Text reply (30): u16 string id, u16 text length, the text of that id from the string table of
// `module` (NULL: the program) with a 996-byte buffer, so at most 995 bytes; length text + 4.
KpxMessage KpxMakeTextReply(WORD string_id, HMODULE module);
// One u16 word, length 2: clear reboot status (37) with 1, verify refusal (67) with 0, host
// state (49) with the state.
KpxMessage KpxMakeClearRebootStatus();
KpxMessage KpxMakeVerifyRefusal();
KpxMessage KpxMakeHostState(WORD state);

// Forwarded event (8192): the first 1000 bytes of `inner` (its id, its length and its first 996
// payload bytes) as payload; length 0. Unwrapping copies them back over the start of a new
// record, which restores id, length and the first 996 payload bytes.
KpxMessage KpxWrapForwarded(const KpxMessage& inner);
KpxMessage KpxUnwrapForwarded(const KpxMessage& forwarded);

// Indication copy (26): all 1000 payload bytes of `received` when its id is 26; otherwise a
// zeroed payload. The length is taken along with the payload.
KpxMessage KpxMakeIndicationCopy(const KpxMessage& received);
