// ZrvIoControl's body: client control codes become device controls, and the BIOS log is
// served from the list that ZrvInit loaded.
#include <cstring>

#include "k20_plugin.h"

namespace k20 {

using namespace plat;

namespace {

struct CodeInfo {
  DWORD device_control;
  DWORD size;  // bytes of the record or word
  bool set;    // true: input to the device; false: output to the client
};

// Codes 1-16; the device controls are not in code order.
const CodeInfo* info_for(DWORD code) {
  static const CodeInfo table[] = {
      {k20_device_control(0), 32, true},   {k20_device_control(1), 32, true},   // 1, 2
      {k20_device_control(2), 32, true},   {k20_device_control(3), 32, true},   // 3, 4
      {k20_device_control(4), 32, false},  {k20_device_control(5), 32, false},  // 5, 6
      {k20_device_control(6), 32, false},  {k20_device_control(7), 32, false},  // 7, 8
      {k20_device_control(8), 32, false},                                       // 9
      {k20_device_control(9), 4, true},    {k20_device_control(16), 4, false},  // 10, 11
      {k20_device_control(18), 4, false},  {k20_device_control(17), 4, true},   // 12, 13
      {k20_device_control(19), 4, false},  {k20_device_control(20), 4, true},   // 14, 15
      {k20_device_control(21), 4, false},                                       // 16
  };
  if (code < 1 || code > 16) return nullptr;
  return &table[code - 1];
}

DWORD set_control(const CodeInfo& info, const void* in, DWORD in_length) {
  // Short input: 122 for the threshold records, 234 for the words.
  if (in_length < info.size) return info.size == 32 ? ERROR_INSUFFICIENT_BUFFER : ERROR_MORE_DATA;
  // The device may write into the buffer it is given: give it a copy, never the caller's input.
  std::uint8_t buffer[32] = {};
  std::memcpy(buffer, in, info.size);
  DWORD returned = 0;
  return device_control(info.device_control, buffer, info.size, info.size, &returned);
}

DWORD get_control(DWORD code, const CodeInfo& info, void* out, DWORD out_size, DWORD* out_length) {
  if (out_size < info.size) {
    *out_length = info.size;
    return ERROR_MORE_DATA;
  }
  // The client's buffer is also the device's input: zero it so no stale bytes go to the device.
  std::memset(out, 0, info.size);
  DWORD returned = 0;
  if (DWORD status = device_control(info.device_control, out, info.size, info.size, &returned)) return status;
  *out_length = returned;
  if (code == K20_GET_CURRENT_VALUES && returned >= sizeof(K20SensorRecord)) {
    auto* record = static_cast<K20SensorRecord*>(out);
    record->words[7] = static_cast<std::int32_t>(recode_state_for_client(static_cast<std::uint32_t>(record->words[7])));
  }
  return ERROR_SUCCESS;
}

DWORD next_log_entry(K20LogCursor* cursor, void* out, DWORD out_size, DWORD* out_length) {
  if (cursor == nullptr) return ERROR_INVALID_HANDLE;  // from a failed ZrvOpen
  if (plugin().log_head == nullptr) return ERROR_DATABASE_DOES_NOT_EXIST;
  if (cursor->next == nullptr) return ERROR_END_OF_MEDIA;
  std::string text = format_log_entry(cursor->next->entry);
  if (text.size() > 4095) text.resize(4095);
  DWORD needed = static_cast<DWORD>(text.size()) + 88;
  if (out_size < needed) {
    *out_length = needed;
    return ERROR_MORE_DATA;
  }
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::memcpy(bytes, &cursor->next->entry, sizeof(K20LogEntry));
  std::memcpy(bytes + sizeof(K20LogEntry), text.c_str(), text.size() + 1);
  std::memset(bytes + sizeof(K20LogEntry) + text.size() + 1, 0, 3);
  *out_length = needed;
  cursor->next = cursor->next->next;
  return ERROR_SUCCESS;
}

DWORD rewind_log(K20LogCursor* cursor) {
  if (cursor == nullptr) return ERROR_INVALID_HANDLE;
  if (plugin().log_head == nullptr) return ERROR_DATABASE_DOES_NOT_EXIST;
  cursor->next = plugin().log_head;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD dispatch_control(K20LogCursor* cursor, DWORD code, const void* in, DWORD in_length, void* out,
                       DWORD out_size, DWORD* out_length) {
  if (code == K20_NEXT_LOG_ENTRY) return next_log_entry(cursor, out, out_size, out_length);
  if (code == K20_REWIND_LOG) return rewind_log(cursor);
  const CodeInfo* info = info_for(code);
  if (info == nullptr) return ERROR_INVALID_DATA;
  return info->set ? set_control(*info, in, in_length) : get_control(code, *info, out, out_size, out_length);
}

}  // namespace k20
