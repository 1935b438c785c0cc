/*
 * Streams a file through zlib in fixed-size chunks, in either direction, and puts the result in
 * place by a rename. Both directions open the source, then a part file beside the target, run the
 * read and write loop, end the zlib stream and only then commit. An error inside a loop is kept in
 * `result` and leaves through the common end, so the zlib state is released and the part file is
 * removed by its destructor. The old target stays as it was until that last rename.
 */
#include "compressed_file.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "plat/errors.h"

namespace expand {
namespace fs = std::filesystem;
using namespace plat;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Stores the text and hands the code back, so a caller can report and return in one statement.
// `message` must not be null.
DWORD fail(DWORD error, std::string text, std::string* message) {
  *message = std::move(text);
  return error;
}

// A file beside `target` that is renamed over it once complete, or removed.
class PendingTarget {
 public:
  // For the target `A.DLL` in process 4242 the part file is `A.DLL.part-4242`. Sharing the
  // target's directory keeps the later rename within one file system, and the process id keeps two
  // processes with the same target apart.
  explicit PendingTarget(const fs::path& target) : target_(target) {
    temp_ = target;
    temp_ += ".part-" + std::to_string(::getpid());
  }
  ~PendingTarget() {
    file_.reset();
    if (!committed_) {
      std::error_code ec;
      fs::remove(temp_, ec);
    }
  }
  DWORD open() {
    file_.reset(std::fopen(temp_.c_str(), "wb"));
    if (file_) return 0;
    // A missing directory is "path not found", as on Windows, not "file not found".
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32_from_errno(errno);
  }
  std::FILE* get() const { return file_.get(); }
  // Flush, sync and close come before the rename, so the target's name never points at data that
  // is still unwritten. Needs a successful open() and can be called once, since file_ is null
  // afterwards. On failure committed_ stays false and the destructor removes the part file.
  DWORD commit() {
    // Taken out of the pointer because its deleter drops the result of fclose, which can still
    // report a write error.
    std::FILE* f = file_.release();
    bool ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    // Kept now because fclose may overwrite errno.
    int error = errno;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) return win32_from_errno(error);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) return win32_from_errno(errno);
    committed_ = true;
    return 0;
  }

 private:
  fs::path target_;
  fs::path temp_;
  File file_;
  bool committed_ = false;
};

}  // namespace

DWORD compress_file(const fs::path& source, const fs::path& target, std::string* message) {
  File in(std::fopen(source.c_str(), "rb"));
  if (!in) return fail(win32_from_errno(errno), "cannot read " + source.string(), message);
  PendingTarget out(target);
  if (DWORD e = out.open()) return fail(e, "cannot write " + target.string(), message);
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(ERROR_NOT_ENOUGH_MEMORY, "cannot start the compressor", message);
  std::vector<unsigned char> input(kChunk), output(kChunk);
  DWORD result = 0;
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH && result == 0;) {
    std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
    if (std::ferror(in.get())) {
      result = fail(ERROR_READ_FAULT, "cannot read " + source.string(), message);
      break;
    }
    // A source of exactly 1 MiB gives 16 full reads without end of file; the 17th returns 0 bytes
    // and finishes the stream. An empty source finishes on its first read and still gets a header
    // and trailer.
    flush = std::feof(in.get()) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean that more is pending, so deflate runs again. Room left over
    // shows that this input is used up.
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      deflate(&z, flush);
      std::size_t have = output.size() - z.avail_out;
      if (std::fwrite(output.data(), 1, have, out.get()) != have) {
        result = fail(win32_from_errno(errno), "cannot write " + target.string(), message);
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (result != 0) return result;
  if (DWORD e = out.commit()) return fail(e, "cannot write " + target.string(), message);
  return 0;
}

DWORD expand_file(const fs::path& source, const fs::path& target, std::string* message) {
  File in(std::fopen(source.c_str(), "rb"));
  if (!in) return fail(win32_from_errno(errno), "cannot read " + source.string(), message);
  PendingTarget out(target);
  if (DWORD e = out.open()) return fail(e, "cannot write " + target.string(), message);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail(ERROR_NOT_ENOUGH_MEMORY, "cannot start the expander", message);
  std::vector<unsigned char> input(kChunk), output(kChunk);
  const std::string damaged = source.string() + " is not a compressed file, or it is damaged";
  DWORD result = 0;
  bool ended = false;
  while (!ended && result == 0) {
    std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
    if (std::ferror(in.get())) {
      result = fail(ERROR_READ_FAULT, "cannot read " + source.string(), message);
      break;
    }
    if (n == 0) {  // the data ended before the compressed stream did
      result = fail(ERROR_INVALID_DATA, damaged + " (cut short)", message);
      break;
    }
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !ended) {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that this call could make no progress, so it is not yet a failure
      // here.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = fail(ERROR_INVALID_DATA, damaged, message);
        break;
      }
      std::size_t have = output.size() - z.avail_out;
      if (std::fwrite(output.data(), 1, have, out.get()) != have) {
        result = fail(win32_from_errno(errno), "cannot write " + target.string(), message);
        break;
      }
      // zlib reports the end only after the CRC and length in the trailer have matched.
      if (rc == Z_STREAM_END) {
        ended = true;
        // Nothing may follow the one member: not in this buffer, not after it.
        if (z.avail_in > 0 || std::fgetc(in.get()) != EOF) result = fail(ERROR_INVALID_DATA, damaged + " (data after its end)", message);
      } else if (rc == Z_BUF_ERROR && z.avail_in > 0 && have == 0) {
        // Input is left but nothing came out: another round would be the same, and the loop would
        // not end.
        result = fail(ERROR_INVALID_DATA, damaged, message);
        break;
      }
    }
  }
  inflateEnd(&z);
  if (result != 0) return result;
  if (DWORD e = out.commit()) return fail(e, "cannot write " + target.string(), message);
  return 0;
}

}  // namespace expand
