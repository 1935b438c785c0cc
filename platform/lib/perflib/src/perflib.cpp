/*
 * Turns collected counter objects into a data block and back, and reads the texts and values a
 * viewer shows. Wrapping puts a header with the 16-bit system name in front of object bytes that
 * are copied unexamined. Decoding walks the same layout from the outside in, checking each length
 * against the enclosing one before using it, so inner steps can rely on the outer bounds.
 * Computing a shown value works on the decoded form and depends on counters keeping their
 * definition order.
 */
#include "plat/perflib.h"

#include <cctype>
#include <cstring>

#include "plat/errors.h"
#include "plat/registry.h"

namespace plat::perflib {
namespace {

// Copies through memcpy, so `offset` needs no alignment, and `T` must be trivially copyable. On
// failure `out` is left untouched.
template <class T>
bool read_at(const std::vector<BYTE>& bytes, std::size_t offset, T* out) {
  // The offset is compared first because the unsigned subtraction would wrap for an offset past
  // the end.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

DWORD invalid(std::string* why, const std::string& text) {
  if (why) *why = text;
  return ERROR_INVALID_DATA;
}

// Counter block sizes the format allows.
bool known_size(DWORD size) { return size == 4 || size == 8; }

// Expects `at` <= `end` <= bytes.size(). Counters are appended in definition order in a first
// pass, and their raw values are filled in by a second pass once the counter block's length is
// known.
DWORD decode_object(const std::vector<BYTE>& bytes, std::size_t at, std::size_t end, Object* object, std::string* why) {
  PERF_OBJECT_TYPE& h = object->header;
  // read_at checks only against the whole buffer; the comparison with `end - at` is what keeps the
  // object inside the data block.
  if (!read_at(bytes, at, &h) || h.TotalByteLength > end - at) return invalid(why, "object header cut short");
  // Together these force a total length of at least 64, so the caller's position advances with
  // every object it accepts.
  if (h.HeaderLength < sizeof h || h.DefinitionLength < h.HeaderLength || h.DefinitionLength > h.TotalByteLength)
    return invalid(why, "object lengths do not fit");
  if (h.NumInstances > 0) return invalid(why, "objects with instances are not supported");
  const std::size_t object_end = at + h.TotalByteLength;
  std::size_t definition = at + h.HeaderLength;
  for (DWORD k = 0; k < h.NumCounters; ++k) {
    Counter counter;
    PERF_COUNTER_DEFINITION& d = counter.definition;
    // Steps by the stated ByteLength, which may exceed 40. Since each definition uses up at least
    // 40 bytes of the definition area, a huge NumCounters runs out of room and fails instead of
    // looping on.
    if (!read_at(bytes, definition, &d) || d.ByteLength < sizeof d || definition + d.ByteLength > at + h.DefinitionLength)
      return invalid(why, "counter definition " + std::to_string(k) + " cut short");
    definition += d.ByteLength;
    object->counters.push_back(counter);
  }
  // Without instances the counter block follows the definitions.
  const std::size_t block = at + h.DefinitionLength;
  PERF_COUNTER_BLOCK counter_block{};
  if (!read_at(bytes, block, &counter_block) || counter_block.ByteLength < sizeof counter_block ||
      counter_block.ByteLength > object_end - block)
    return invalid(why, "counter block cut short");
  for (std::size_t k = 0; k < object->counters.size(); ++k) {
    const PERF_COUNTER_DEFINITION& d = object->counters[k].definition;
    // CounterOffset counts from the start of the counter block, including its own 4-byte length
    // field. In a 16-byte block, a 4-byte counter may start at 12 at the latest.
    if (!known_size(d.CounterSize) || d.CounterOffset > counter_block.ByteLength ||
        counter_block.ByteLength - d.CounterOffset < d.CounterSize)
      return invalid(why, "counter " + std::to_string(k) + " lies outside its block");
    if (d.CounterSize == 4) {
      // Goes through a DWORD so that exactly 4 bytes are read and the upper half of `raw` is zero.
      // A negative value is therefore not sign-extended here; shown_value restores the sign for
      // fractions.
      DWORD value = 0;
      read_at(bytes, block + d.CounterOffset, &value);
      object->counters[k].raw = value;
    } else {
      read_at(bytes, block + d.CounterOffset, &object->counters[k].raw);
    }
  }
  return 0;
}

}  // namespace

std::string performance_key(const std::string& service) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Performance";
}

bool valid_service_name(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  // Backslashes and slashes are refused, so a name cannot add levels to the path performance_key
  // builds. The cast matters because isalnum is undefined for negative char values.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

std::optional<std::string> text(DWORD index) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTextKey, 0, KEY_READ, &key) != 0) return std::nullopt;
  char buffer[1024];
  // One byte is held back so that the terminator written at buffer[size] still fits when the value
  // fills the rest.
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  LONG status = RegQueryValueEx(key, std::to_string(index).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != 0 || type != REG_SZ) return std::nullopt;
  buffer[size] = '\0';
  return std::string(buffer);
}

std::u16string to_utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    // The lead byte gives the number of continuation bytes, and the mask then keeps its payload
    // bits: 0x1F, 0x0F or 0x07 for one, two or three. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (int e = 0; e < extra && i < text.size(); ++e, ++i) cp = cp << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    // Code points above 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::vector<BYTE> wrap(const std::string& system, const SYSTEMTIME& time, const std::vector<BYTE>& objects,
                       DWORD count) {
  std::u16string name = to_utf16(system);
  name.push_back(u'\0');
  // Counts bytes with the NUL: "SRV1" takes 10, so the header length is 88 + 10 = 98, rounded up
  // to 104.
  const DWORD name_bytes = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  // The header with its name, rounded up to 8 bytes so objects stay aligned.
  const DWORD header_length = (static_cast<DWORD>(sizeof(PERF_DATA_BLOCK)) + name_bytes + 7) & ~7u;
  PERF_DATA_BLOCK h{};
  std::memcpy(h.Signature, u"PERF", sizeof h.Signature);
  h.LittleEndian = 1;
  h.Version = 1;
  h.Revision = 1;
  h.TotalByteLength = header_length + static_cast<DWORD>(objects.size());
  h.HeaderLength = header_length;
  // `count` is taken on trust from the caller; decode fails if it exceeds the objects actually
  // present.
  h.NumObjectTypes = count;
  h.DefaultObject = -1;
  h.SystemTime = time;
  h.SystemNameLength = name_bytes;
  h.SystemNameOffset = sizeof(PERF_DATA_BLOCK);
  // Zero-filled, so the padding between the name and the first object is zero.
  std::vector<BYTE> block(header_length, 0);
  std::memcpy(block.data(), &h, sizeof h);
  std::memcpy(block.data() + sizeof h, name.data(), name_bytes);
  block.insert(block.end(), objects.begin(), objects.end());
  return block;
}

DWORD decode(const std::vector<BYTE>& bytes, Block* block, std::string* why) {
  *block = Block{};
  PERF_DATA_BLOCK& h = block->header;
  if (!read_at(bytes, 0, &h)) return invalid(why, "data block header cut short");
  if (std::memcmp(h.Signature, u"PERF", sizeof h.Signature) != 0 || h.LittleEndian != 1)
    return invalid(why, "not a little-endian data block");
  // A buffer longer than TotalByteLength is accepted and the excess ignored; from here on
  // TotalByteLength is the limit for objects.
  if (h.TotalByteLength > bytes.size() || h.HeaderLength < sizeof h || h.HeaderLength > h.TotalByteLength)
    return invalid(why, "data block lengths do not fit");
  if (h.SystemNameLength % 2 || h.SystemNameOffset > h.HeaderLength ||
      h.HeaderLength - h.SystemNameOffset < h.SystemNameLength)
    return invalid(why, "system name outside the header");
  for (DWORD i = 0; i < h.SystemNameLength / 2; ++i) {
    WCHAR c = 0;
    read_at(bytes, h.SystemNameOffset + 2 * i, &c);
    // The name ends at the first NUL or at SystemNameLength, so a missing terminator is tolerated.
    if (c == u'\0') break;
    block->system_name.push_back(c);
  }
  std::size_t at = h.HeaderLength;
  for (DWORD i = 0; i < h.NumObjectTypes; ++i) {
    Object object;
    // On failure `block` keeps the header, name and objects decoded so far, so callers must go by
    // the return value.
    if (DWORD error = decode_object(bytes, at, h.TotalByteLength, &object, why)) return error;
    at += object.header.TotalByteLength;
    block->objects.push_back(std::move(object));
  }
  return 0;
}

std::optional<double> shown_value(const Object& object, std::size_t k) {
  if (k >= object.counters.size()) return std::nullopt;
  const Counter& c = object.counters[k];
  switch (c.definition.CounterType) {
    case PERF_RAW_FRACTION: {
      if (k + 1 >= object.counters.size() || object.counters[k + 1].definition.CounterType != PERF_RAW_BASE)
        return std::nullopt;
      std::uint64_t base = object.counters[k + 1].raw;
      // A zero base yields 0 rather than no value, which also avoids the division.
      if (base == 0) return 0.0;
      // The value is a signed 32-bit word where the counter is 4 bytes.
      double value = c.definition.CounterSize == 4 ? static_cast<std::int32_t>(c.raw) : static_cast<double>(c.raw);
      // With raw 0xFFFFFB5A in a 4-byte counter, the value is -1190; over a base of 10000 that
      // shows as -11.9.
      return 100.0 * value / static_cast<double>(base);
    }
    case PERF_COUNTER_RAWCOUNT:
      return static_cast<double>(c.raw);
    default:
      return std::nullopt;
  }
}

}  // namespace plat::perflib
