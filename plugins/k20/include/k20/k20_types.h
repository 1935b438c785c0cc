// What the K20 kernel driver and the plug-in's clients exchange: the status record, event ids
// and data, sensor records, the enable mask, BIOS log entries and the control codes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "k20/k20_wire.h"
#include "plat/types.h"

namespace k20 {

// One read of the device. Little-endian, as the driver writes it.
struct K20StatusRecord {
  std::uint32_t pending;   // conditions not yet delivered as events
  std::uint32_t asserted;  // set: present; clear: cleared
  std::int32_t thermal1, thermal2, plus5, plus12, minus12, slot1, slot2;  // hundredths
  std::uint32_t state;     // fan and door state: 0, 62, 144 or 191 as reported
};
static_assert(sizeof(K20StatusRecord) == 40);

// Event ids: sensor s (T1, T2, +12, +5, -12, CPU1, CPU2) gives 4s+1 upper fatal, 4s+2 upper
// warning, 4s+3 lower fatal, 4s+4 lower warning.
enum K20EventId : DWORD {
  K20_EVENT_FAN_FAILURE = 29,
  K20_EVENT_CHASSIS_DOOR = 30,
  K20_EVENT_NO_VALUE = 31,  // the condition of bit 23
};

// Which word of the status record an event carries.
enum class K20Value { none, thermal1, thermal2, plus5, plus12, minus12, slot1, slot2, state };

struct K20EventTableRow {
  int bit;
  DWORD id;
  K20Value value;
};
inline constexpr std::size_t K20_EVENT_ROWS = 31;
// In scan order: the first pending bit found in this order is delivered first.
extern const K20EventTableRow K20EventTable[K20_EVENT_ROWS];

// 8 words, host order: T1, T2, +5, +12, -12, Slot 1, Slot 2, then word 7 (the recoded fan and
// door state in current values; nothing in threshold records).
struct K20SensorRecord {
  std::int32_t words[8];
};
static_assert(sizeof(K20SensorRecord) == 32);

enum K20EnableMask : std::uint32_t {
  K20_ENABLE_PLUS12 = 0x01,
  K20_ENABLE_PLUS5 = 0x02,
  K20_ENABLE_SLOT1 = 0x04,
  K20_ENABLE_MINUS12 = 0x08,
  K20_ENABLE_THERMAL2 = 0x10,
  K20_ENABLE_THERMAL1 = 0x20,
  K20_ENABLE_SLOT2 = 0x40,
};

// One BIOS event-log entry as the device returns it.
struct K20LogEntry {
  std::uint8_t type;  // 255 ends the log
  std::uint8_t reserved;
  std::uint8_t year, month, day, hour, minute, second;
  std::uint8_t data[76];
};
static_assert(sizeof(K20LogEntry) == 84);
inline constexpr std::uint8_t K20_LOG_END = 255;

// Client control codes (request 1002) and the device controls they become.
enum K20ControlCode : DWORD {
  K20_SET_UPPER_FATAL = 1,
  K20_SET_UPPER_WARNING = 2,
  K20_SET_LOWER_FATAL = 3,
  K20_SET_LOWER_WARNING = 4,
  K20_GET_UPPER_FATAL = 5,
  K20_GET_UPPER_WARNING = 6,
  K20_GET_LOWER_FATAL = 7,
  K20_GET_LOWER_WARNING = 8,
  K20_GET_CURRENT_VALUES = 9,
  K20_SET_WATCHDOG = 10,
  K20_GET_WATCHDOG = 11,
  K20_GET_ENABLE_MASK = 12,
  K20_SET_ENABLE_MASK = 13,
  K20_GET_DEVICE_WORD = 14,
  K20_SET_DEVICE_WORD = 15,
  K20_GET_DEVICE_WORD_2 = 16,
  K20_NEXT_LOG_ENTRY = 17,
  K20_REWIND_LOG = 18,
};

inline constexpr DWORD k20_device_control(int n) { return 0x8001E000u + 4u * static_cast<DWORD>(n); }
inline constexpr DWORD K20_IOCTL_NEXT_LOG_ENTRY = 0x8001E058u;

}  // namespace k20
