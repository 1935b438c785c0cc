// The host side of the board's firmware update. The board drives the exchange: it asks whether
// the host can supply an update (65), then asks for the BIOS (128) or the application (129) with
// a block size, and the host sends that image in numbered blocks (131), each answered by the
// board with an ACK (132), a NAK (133) or the end of the update (138). The images are named by
// the values "KPX BIOS File" and "KPX Application File" of the driver library's key.
#pragma once
#include <functional>

#include "BoardDeviceFile.h"
#include "KpxMessage.h"
#include "NT_MFILE.h"

class UpdateSession {
 public:
  static constexpr const char* kKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";
  static constexpr const char* kBiosValue = "KPX BIOS File";
  static constexpr const char* kApplicationValue = "KPX Application File";
  static constexpr const char* kWaitEvent = "KPX_WAIT_UPDATE";
  static constexpr WORD kMaxBlockSize = kKpxPayloadSize - 2;  // the room after the block counter
  // How long the session waits for each message of the board (the board answers within 10 s).
  static constexpr DWORD kAnswerWait = 10000;

  using Send = std::function<void(KpxMessage&)>;

  // The answer to a verify request (65) outside a session: 66 when the application image can be
  // opened, else 67 {0}, handed to `send` (the request queue). When either image cannot be
  // opened, publishes -1 as the update's result and sets "KPX_WAIT_UPDATE".
  void VerifyUpdate(const Send& send);

  // The session, on the reader thread, for the update request `request` (128 or 129) that the
  // board just sent: serves it at once and then every further request of the board, until one
  // download succeeds. Returns the id (128 or 129) of the request whose download succeeded, or -1
  // when none did: an image missing, the board silent for kAnswerWait, or a failure of the device.
  int RunUpdate(BoardDeviceFile& reader, BoardDeviceFile& writer, const KpxMessage& request);

  // Sends the file at `path` in blocks of `block_size` bytes (at most 998; 0 refuses the
  // download). TRUE once the board has the whole image. A NAK, a missing file, a board silent for
  // kAnswerWait or a device failure gives FALSE; a host-side failure also tells the board 130.
  BOOL DownloadFile(BoardDeviceFile& reader, BoardDeviceFile& writer, const char* path, WORD block_size);

  // Tests shorten the wait for the board.
  void SetAnswerWait(DWORD milliseconds) { answer_wait_ = milliseconds; }

 private:
  DWORD answer_wait_ = kAnswerWait;
};

// The outcome of the last update session, for the process that asked for the update: published
// by the reader's process before it sets "KPX_WAIT_UPDATE", kept in the mapping
// "KPX_UPDATE_RESULT". The asker opens it (and clears it) before it asks.
class UpdateResult {
 public:
  static constexpr int kNone = 0;  // no session has ended since the last Clear
  UpdateResult();
  void Clear() { Publish(kNone); }
  void Publish(int result);  // 128 or 129 (the update that completed) or -1
  int Read() const;

 private:
  NT_MFILE mapping_;
  volatile int* value_ = nullptr;
};
