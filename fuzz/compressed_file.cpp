// The expander of the installation source's compressed files over an arbitrary file. Input: the
// compressed file. It must be expanded exactly when it is one whole gzip member and nothing
// after it, into what that member holds (decoded here at once, in memory); otherwise the target
// must keep what it held. No part file may be left beside the target. What was expanded must
// come back unchanged through the compressor and the expander.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "compressed_file.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& Folder() {
  static const fs::path* folder = [] {
    char name[] = "/tmp/fuzz_expand_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return new fs::path(name);  // lives to process end: no teardown under libFuzzer
  }();
  return *folder;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& file, const std::string& bytes) {
  // A new file each time: truncating one whose data is not yet on disk makes the file system
  // write it out first, which would be most of the time spent here.
  std::filesystem::remove(file);
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  Check(static_cast<bool>(out));
}

// The contents of `bytes` when they are exactly one gzip member.
std::optional<std::string> Decode(const std::uint8_t* bytes, std::size_t size) {
  z_stream z{};
  Check(inflateInit2(&z, 15 + 16) == Z_OK);
  z.next_in = const_cast<Bytef*>(bytes);  // zlib's interface; it does not write the input
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

void CheckNoPartFiles() {
  for (const auto& entry : fs::directory_iterator(Folder()))
    Check(entry.path().filename().string().find(".part-") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path source = Folder() / "FILE.DL_";
  const fs::path target = Folder() / "FILE.DLL";
  const std::string earlier = "what the target held";
  Write(source, std::string(reinterpret_cast<const char*>(data), size));
  Write(target, earlier);

  std::string message;
  const DWORD error = expand::expand_file(source, target, &message);
  CheckNoPartFiles();
  const std::optional<std::string> expected = Decode(data, size);
  if (!expected) {
    Check(error == 13 && !message.empty() && Read(target) == earlier);
    return 0;
  }
  Check(error == 0 && Read(target) == *expected);

  const fs::path again = Folder() / "AGAIN.DL_";
  Check(expand::compress_file(target, again, &message) == 0);
  Check(expand::expand_file(again, target, &message) == 0 && Read(target) == *expected);
  CheckNoPartFiles();
  return 0;
}
