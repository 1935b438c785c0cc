// The stored form of a message table, shared by the compiler (msgc) and the readers.
//
// A module carries its table as an ELF note (section ".note.zarvel.msgtab", owner "Zarvel",
// type kMsgTableNoteType). Notes are mapped with the program headers (PT_NOTE), so the same
// bytes are found in a loaded module through dl_iterate_phdr and in a file on disk through its
// program headers, without running it. One module may hold several tables (several notes).
//
// The note's descriptor, little-endian:
//   "ZMT1"                              magic
//   u32 count
//   count x { u32 id, u32 language, u32 offset, u32 length }   offset from the descriptor start
//   text bytes, each text followed by a NUL (not counted in length)
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::msgtable {

inline constexpr const char* kNoteOwner = "Zarvel";
inline constexpr std::uint32_t kMsgTableNoteType = 0x5A4D5431u;  // "ZMT1"
inline constexpr char kMagic[4] = {'Z', 'M', 'T', '1'};

struct Message {
  std::uint32_t id = 0;
  std::uint32_t language = 1;
  std::string text;
};

namespace detail {
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
}  // namespace detail

inline std::vector<std::uint8_t> encode(const std::vector<Message>& messages) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  detail::put_u32(out, static_cast<std::uint32_t>(messages.size()));
  std::size_t text_at = 8 + 16 * messages.size();
  std::vector<std::uint8_t> texts;
  for (const auto& m : messages) {
    detail::put_u32(out, m.id);
    detail::put_u32(out, m.language);
    detail::put_u32(out, static_cast<std::uint32_t>(text_at + texts.size()));
    detail::put_u32(out, static_cast<std::uint32_t>(m.text.size()));
    texts.insert(texts.end(), m.text.begin(), m.text.end());
    texts.push_back(0);
  }
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

// Reads a descriptor that may come from any file: every offset is checked against its size, and
// no two texts may share bytes, so the texts decoded never exceed the descriptor (a table whose
// entries all point at one long text would otherwise decode to gigabytes). nullopt: damaged.
inline std::optional<std::vector<Message>> decode(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || std::memcmp(data, kMagic, 4) != 0) return std::nullopt;
  std::uint32_t count = detail::get_u32(data + 4);
  if (count > (size - 8) / 16) return std::nullopt;
  const std::size_t texts_at = 8 + 16 * std::size_t(count);
  struct Range {
    std::size_t offset, length;
  };
  std::vector<Range> ranges;
  ranges.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = data + 8 + 16 * std::size_t(i);
    std::size_t offset = detail::get_u32(e + 8), length = detail::get_u32(e + 12);
    if (offset < texts_at || offset > size || length > size - offset) return std::nullopt;
    ranges.push_back({offset, length});
  }
  std::vector<Range> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].length) return std::nullopt;
  std::vector<Message> messages;
  messages.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = data + 8 + 16 * std::size_t(i);
    Message m;
    m.id = detail::get_u32(e);
    m.language = detail::get_u32(e + 4);
    m.text.assign(reinterpret_cast<const char*>(data + ranges[i].offset), ranges[i].length);
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace plat::msgtable
