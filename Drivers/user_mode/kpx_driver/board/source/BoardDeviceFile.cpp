#include "BoardDeviceFile.h"

#include <atomic>

#include "NT_OVLAP.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/io.h"

namespace {
// When this process last reset the board (tick count in ms), shared by all its device files.
std::atomic<bool> g_reset_done{false};
std::atomic<DWORD> g_last_reset{0};
}  // namespace

BoardDeviceFile::BoardDeviceFile(const char* device_name, int reader, int timeout) {
  Open(device_name, reader, timeout);
}

void BoardDeviceFile::Open(const char* device_name, int reader, int timeout) {
  reader_ = reader;
  timeout_ = timeout;
  // The reader's transfers are synchronous unless given a record (the bounded reads).
  file_.Open(device_name, reader ? plat::GENERIC_READ : plat::GENERIC_WRITE,
             plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
             reader ? plat::FILE_FLAG_OVERLAPPED : plat::FILE_ATTRIBUTE_NORMAL, nullptr);
}

void BoardDeviceFile::Close() { file_.Close(); }

void BoardDeviceFile::WriteMessage(const KpxMessage& record) {
  if (record.GetLength() > kKpxPayloadSize) throw FileException("Message too long", 0, record.GetId());
  DebugPrint(" W:0x%x\n", record.GetId());
  DWORD written = 0;
  file_.Write(record.Data(), static_cast<DWORD>(record.GetLength() + kKpxHeaderSize), &written, nullptr, 0);
}

void BoardDeviceFile::ReadMessage(KpxMessage& out) {
  DWORD got = 0;
  file_.Read(out.Data(), kKpxMessageSize, &got, nullptr, 0);
  Check(out, got);
}

BOOL BoardDeviceFile::ReadMessageWithin(KpxMessage& out, DWORD milliseconds) {
  if (milliseconds == plat::INFINITE) {
    ReadMessage(out);
    return TRUE;
  }
  HANDLE handle = file_.GetHandle();
  NT_OVLAP record;
  DWORD got = 0;
  if (!plat::ReadFile(handle, out.Data(), kKpxMessageSize, &got, &record)) {
    DWORD error = plat::GetLastError();
    if (error != plat::ERROR_IO_PENDING && !(error == plat::ERROR_MORE_DATA && got > 0))
      ThrowWin32("BoardDeviceFile", error);
    if (error == plat::ERROR_IO_PENDING) {
      // Given up: the transfer is taken back; one that finished meanwhile still counts.
      if (!record.Wait(milliseconds)) plat::CancelIo(handle);
      if (!plat::GetOverlappedResult(handle, &record, &got, TRUE)) {
        error = plat::GetLastError();
        if (error == plat::ERROR_OPERATION_ABORTED) return FALSE;
        if (error != plat::ERROR_MORE_DATA || got == 0) ThrowWin32("BoardDeviceFile", error);
      }
    }
  }
  Check(out, got);
  return TRUE;
}

// One read is one whole message; anything less is no message at all.
void BoardDeviceFile::Check(KpxMessage& out, DWORD bytes) {
  if (bytes < kKpxHeaderSize || out.GetLength() > kKpxPayloadSize || bytes < kKpxHeaderSize + out.GetLength())
    throw FileException("Incomplete board message", 0, bytes);
  DebugPrint(" R:0x%x\n", out.GetId());
}

void BoardDeviceFile::Reset() {
  DWORD now = plat::GetTickCount();
  if (g_reset_done.load() && now - g_last_reset.load() <= kResetInterval) return;
  DWORD returned = 0;
  file_.IoControl(kResetControl, nullptr, 0, nullptr, 0, &returned, nullptr);
  g_last_reset.store(now);
  g_reset_done.store(true);
}
