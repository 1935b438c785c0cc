// The typed board messages the host builds.
#include "KpxBuilders.h"

#include <cstring>

#include "plat/resources.h"

namespace {

// Builds board messages in one of two ways. Lists start from KpxMakeList with a count of 0 and
// grow one entry at a time through append_entry, while the other builders return a finished
// message from a single call. Most fill the payload through a cursor and then set the length word
// to the bytes written. Strings, ids or data that cannot fit the 1000-byte payload raise
// MemoryException, so the caller gets a whole message or none. Nothing is kept between calls.
[[noreturn]] void too_big() { throw MemoryException(nullptr, 0, nullptr); }

// The sign is tested before the cast, because -1 as a size_t would become a huge count. The upper
// limit also keeps later sums such as 2 * count + 2 from overflowing.
std::size_t checked_count(int n) {
  if (n < 0 || static_cast<std::size_t>(n) > kKpxPayloadSize) too_big();
  return static_cast<std::size_t>(n);
}

// Appends one entry to a list message: `write` fills it through a cursor placed after the last
// entry. The entry is built on a copy, so a refused one leaves the message as it was.
template <typename Write>
void append_entry(KpxMessage& message, Write write) {
  KpxMessage draft = message;
  // Payload bytes 0 and 1 hold the entry count, so the first entry starts at 2 even if the
  // message's length is still 0.
  std::size_t at = draft.GetLength() < 2 ? 2 : draft.GetLength();
  KpxPayloadCursor cursor(draft, at);
  write(cursor);
  draft.SetWord(0, static_cast<WORD>(draft.GetWord(0) + 1));
  // The cursor counts only this entry's bytes, so the old end is added: a first entry of 24 bytes
  // gives 2 + 24 = 26.
  draft.SetLength(static_cast<WORD>(at + cursor.Count()));
  message = draft;
}

KpxMessage word_message(WORD id, WORD value) {
  KpxMessage message(id);
  message.SetWord(0, value);
  message.SetLength(2);
  return message;
}

}  // namespace

KpxMessage KpxMakeList(WORD id) {
  KpxMessage message(id);
  message.SetLength(2);
  return message;
}

// Kinds 0 to 3 have a fixed width (1, 2, 4 and 4 bytes), ignore value_length and write zero for a
// null value. Kind 4 writes a length word and then the bytes. False means the kind was refused and
// nothing was added.
bool KpxAppendStatusItem(KpxMessage& message, int item_id, int kind, const char* name, int value_length,
                         const void* value) {
  if (kind < 0 || kind > 4) return false;
  append_entry(message, [&](KpxPayloadCursor& cursor) {
    cursor.PutWord(static_cast<WORD>(item_id)).PutWord(static_cast<WORD>(kind)).PutCountedString(name);
    std::uint8_t scalar[4] = {};
    switch (kind) {
      case 0:
        if (value) std::memcpy(scalar, value, 1);
        cursor.PutByte(scalar[0]);
        break;
      case 1: {
        WORD v = 0;
        if (value) std::memcpy(&v, value, sizeof v);
        cursor.PutWord(v);
        break;
      }
      case 2:
      case 3: {
        DWORD v = 0;
        if (value) std::memcpy(&v, value, sizeof v);
        cursor.PutDword(v);
        break;
      }
      default: {
        std::size_t n = checked_count(value_length);
        if (n != 0 && value == nullptr) too_big();  // a count with no bytes behind it
        // Offset() never exceeds the payload size, so this subtraction cannot wrap.
        if (2 + n > kKpxPayloadSize - cursor.Offset()) too_big();
        cursor.PutWord(static_cast<WORD>(n)).PutBytes(value, n);
      }
    }
  });
  return true;
}

void KpxAppendTemperatureThreshold(KpxMessage& message, const char* name, float low, float high, float panic,
                                   float rising, float start) {
  append_entry(message, [&](KpxPayloadCursor& cursor) {
    cursor.PutCountedString(name).PutFloat(low).PutFloat(high).PutFloat(panic).PutFloat(rising).PutFloat(start);
  });
}

void KpxAppendVoltageThreshold(KpxMessage& message, const char* name, float low, float high) {
  append_entry(message,
               [&](KpxPayloadCursor& cursor) { cursor.PutCountedString(name).PutFloat(low).PutFloat(high); });
}

KpxMessage KpxMakeAgentAlert(int code, const void* data, int n) {
  std::size_t count = checked_count(n);
  // Code and count take 4 bytes, which leaves 996 for data.
  if (count > kKpxPayloadSize - 4 || (count != 0 && data == nullptr)) too_big();
  KpxMessage message(KpxMsg::AgentAlert);
  message.SetWord(0, static_cast<WORD>(code));
  KpxPayloadCursor cursor(message, 2);
  cursor.PutWord(static_cast<WORD>(count)).PutBytes(data, count);
  message.SetLength(static_cast<WORD>(count + 4));
  return message;
}

KpxMessage KpxMakeBeginUpdate(WORD value) { return word_message(KpxMsg::BeginUpdate, value); }

// Three counted strings follow one another with no entry count before them, and a null string
// becomes a zero count. For "admin", "Modified" and "pw" the length is 7 + 10 + 4 + 1 = 22.
KpxMessage KpxMakeUser(const char* user_name, const char* description, const char* password) {
  KpxMessage message(KpxMsg::AddUser);
  KpxPayloadCursor cursor(message, 0);
  cursor.PutCountedString(user_name).PutCountedString(description).PutCountedString(password).PutByte('A');
  message.SetLength(static_cast<WORD>(cursor.Count()));
  return message;
}

KpxMessage KpxMakeDeleteStatusItems(const WORD* item_ids, int n) {
  std::size_t count = checked_count(n);
  // At most 499 ids fit: 2 * 499 + 2 = 1000.
  if (2 * count + 2 > kKpxPayloadSize || (count != 0 && item_ids == nullptr)) too_big();
  KpxMessage message(KpxMsg::DeleteStatusItems);
  KpxPayloadCursor cursor(message, 0);
  cursor.PutWord(static_cast<WORD>(count));
  for (std::size_t i = 0; i < count; ++i) cursor.PutWord(item_ids[i]);
  message.SetLength(static_cast<WORD>(2 * count + 2));
  return message;
}

KpxMessage KpxMakeDeleteUser(const char* user_name) {
  KpxMessage message(KpxMsg::DeleteUser);
  KpxPayloadCursor cursor(message, 0);
  cursor.PutCountedString(user_name);
  message.SetLength(static_cast<WORD>(cursor.Count()));
  return message;
}

KpxMessage KpxMakeTextReply(WORD string_id, HMODULE module) {
  constexpr int kTextBuffer = static_cast<int>(kKpxPayloadSize) - 4;
  KpxMessage message(KpxMsg::TextReply);
  message.SetWord(0, string_id);
  // The text is loaded straight into the payload behind the id and length words, hence a buffer 4
  // bytes smaller than the payload.
  char* text = reinterpret_cast<char*>(message.Payload(4));
  int loaded = plat::LoadStringA(module, string_id, text, kTextBuffer);
  // A failed load still gives a valid reply: the id, a zero count and length 4.
  if (loaded < 0) loaded = 0;
  message.SetWord(2, static_cast<WORD>(loaded));
  message.SetLength(static_cast<WORD>(loaded + 4));
  return message;
}

KpxMessage KpxMakeClearRebootStatus() { return word_message(KpxMsg::ClearRebootStatus, 1); }
KpxMessage KpxMakeVerifyRefusal() { return word_message(KpxMsg::VerifyRefusal, 0); }
KpxMessage KpxMakeHostState(WORD state) { return word_message(KpxMsg::HostState, state); }

KpxMessage KpxWrapForwarded(const KpxMessage& inner) {
  KpxMessage forwarded(KpxMsg::ForwardedEvent);
  // The copy starts at the inner header, so the 4 header bytes and the first 996 payload bytes fit
  // and the last 4 payload bytes are dropped. The outer length stays 0.
  std::memcpy(forwarded.Payload(0), inner.Data(), kKpxPayloadSize);
  return forwarded;
}

KpxMessage KpxUnwrapForwarded(const KpxMessage& forwarded) {
  KpxMessage inner;
  // The 4 payload bytes that were not carried stay zero from the constructor.
  std::memcpy(inner.Data(), forwarded.Payload(0), kKpxPayloadSize);
  return inner;
}

KpxMessage KpxMakeIndicationCopy(const KpxMessage& received) {
  KpxMessage copy(KpxMsg::Indication);
  // Any other id yields an empty indication instead of an error. The whole payload is copied, not
  // just its used part, so the copy equals the original byte for byte.
  if (received.GetId() == KpxMsg::Indication) {
    std::memcpy(copy.Payload(0), received.Payload(0), kKpxPayloadSize);
    copy.SetLength(received.GetLength());
  }
  return copy;
}
