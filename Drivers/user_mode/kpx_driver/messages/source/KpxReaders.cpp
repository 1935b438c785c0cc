// Readers of the board's list replies. Every field goes through a cursor bounded by the reply's
// used length; a field past it throws inside the reader and ends the search as "not there".
#include "KpxReaders.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// A name as the reply holds it: a view into the reply's copy.
struct Name {
  const BYTE* bytes = nullptr;
  std::size_t size = 0;
};

Name take_name(KpxPayloadCursor& cursor, const KpxMessage& reply) {
  Name name;
  name.size = cursor.GetWord();
  std::size_t at = cursor.Offset();
  cursor.Skip(name.size);
  name.bytes = name.size ? reply.Payload(at) : nullptr;
  return name;
}

bool begins_with(const Name& name, const char* wanted) {
  std::size_t n = std::strlen(wanted);
  return name.size >= n && std::memcmp(name.bytes, wanted, n) == 0;
}

void copy_name(const Name& from, char* to, int to_size) {
  if (to == nullptr || to_size < 1) return;
  std::size_t n = std::min<std::size_t>(from.size, static_cast<std::size_t>(to_size) - 1);
  if (n) std::memcpy(to, from.bytes, n);
  to[n] = '\0';
}

// x as an int; values the board cannot mean (not finite, out of range) read as 0.
int to_int(double x) {
  if (!std::isfinite(x) || x >= static_cast<double>(INT_MAX) || x <= static_cast<double>(INT_MIN)) return 0;
  return static_cast<int>(x);
}

// Whole units times `scale` plus the first decimal digits of the fraction, both truncated
// toward zero (5.02 V is a float a little below 5.02 and reads 501).
int scaled(double whole, double v, double scale) {
  double fraction = v - std::trunc(v);
  return to_int(std::trunc(whole) * scale + std::fabs(std::trunc(fraction * scale)));
}

}  // namespace

int KpxReadTemperature(const KpxMessage& reply, int index) {
  try {
    KpxPayloadCursor cursor(reply, 0);
    int count = cursor.GetWord();
    if (index < 0 || count <= index) return 0;
    double value = 0;
    for (int i = 0; i <= index; ++i) {
      take_name(cursor, reply);
      value = cursor.GetFloat();
      cursor.GetFloat();  // the second value is not used
    }
    return scaled(value, value, 10);
  } catch (const MemoryException&) {
    return 0;
  }
}

int KpxReadVoltage(const KpxMessage& reply, const char* name) {
  if (name == nullptr) return 0;
  try {
    KpxPayloadCursor cursor(reply, 0);
    int count = cursor.GetWord();
    for (int i = 0; i < count; ++i) {
      Name entry = take_name(cursor, reply);
      if (entry.size == 0) return 0;
      double value = cursor.GetFloat();
      if (begins_with(entry, name)) return scaled(std::fabs(value), value, 100);
    }
  } catch (const MemoryException&) {
  }
  return 0;
}

BOOL KpxReadTemperatureThreshold(const KpxMessage& reply, int index, char* name, int name_size, float* low,
                                 float* high, float* panic, float* rising, float* start) {
  try {
    KpxPayloadCursor cursor(reply, 0);
    int count = cursor.GetWord();
    if (index < 0 || count <= index) return FALSE;
    for (int i = 0; i <= index; ++i) {
      Name entry = take_name(cursor, reply);
      if (entry.size == 0) break;
      float v[5];
      for (float& f : v) f = cursor.GetFloat();
      copy_name(entry, name, name_size);
      float* outputs[5] = {low, high, panic, rising, start};
      for (int k = 0; k < 5; ++k)
        if (outputs[k]) *outputs[k] = v[k];
    }
    return TRUE;
  } catch (const MemoryException&) {
    return FALSE;
  }
}

BOOL KpxReadVoltageThresholds(const KpxMessage& reply, const char* name, float* low, float* high) {
  if (name == nullptr) return FALSE;
  try {
    KpxPayloadCursor cursor(reply, 0);
    int count = cursor.GetWord();
    for (int i = 0; i < count; ++i) {
      Name entry = take_name(cursor, reply);
      if (entry.size == 0) return FALSE;
      float l = cursor.GetFloat();
      float h = cursor.GetFloat();
      if (begins_with(entry, name)) {
        if (low) *low = l;
        if (high) *high = h;
        return TRUE;
      }
    }
  } catch (const MemoryException&) {
  }
  return FALSE;
}

BOOL KpxReadStatusItem(const KpxMessage& reply, int item_id, WORD* kind, char* name, int name_size, void* value,
                       int value_size) {
  if (name_size < 1) return FALSE;
  try {
    KpxPayloadCursor cursor(reply, 0);
    int count = cursor.GetWord();
    for (int i = 0; i < count; ++i) {
      WORD id = cursor.GetWord();
      WORD entry_kind = cursor.GetWord();
      Name entry = take_name(cursor, reply);
      std::size_t value_length = cursor.GetWord();
      std::size_t value_at = cursor.Offset();
      cursor.Skip(value_length);
      // The entry is whole: now it may reach the outputs.
      if (kind) *kind = entry_kind;
      copy_name(entry, name, name_size);
      if (value && value_size > 0 && value_length) {
        std::size_t n = std::min<std::size_t>(value_length, static_cast<std::size_t>(value_size));
        std::memcpy(value, reply.Payload(value_at), n);
      }
      if (id == static_cast<WORD>(item_id)) return TRUE;
    }
  } catch (const MemoryException&) {
  }
  return FALSE;
}
