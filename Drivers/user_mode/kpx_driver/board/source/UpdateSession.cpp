/*
 * Serves the board's firmware update from the host, with image paths taken from the registry and
 * tested by opening the files. VerifyUpdate answers through a callback, while RunUpdate loops over
 * the board's messages on the device itself and lends both handles to DownloadFile for one image
 * at a time. A silent board or a failed transfer travels as an exception, which DownloadFile turns
 * into FALSE and RunUpdate into -1. The outcome crosses processes as one shared int, which has to
 * be published before the wait event is set.
 */
#include "UpdateSession.h"

#include <memory>
#include <string>

#include "NT_EVENT.h"
#include "NT_FILE.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "dbgprint.h"
#include "plat/errors.h"
#include "plat/sync.h"

namespace {

// A firmware path from the registry, or "" when the value is missing or not a string.
std::string ImagePath(NT_Reg& key, const char* value_name) {
  DWORD type = 0, size = 0;
  std::unique_ptr<char[]> data;
  try {
    data.reset(key.Query(value_name, &type, &size));
  } catch (const Exception&) {
    return {};
  }
  if (!data || (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ)) return {};
  return std::string(data.get());
}

void OpenKey(NT_Reg& key) {
  NT_SEC sec;
  key.Create(UpdateSession::kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, sec.GetAttributes());
}

// The access asked for matters: VerifyUpdate tests for reading and writing, RunUpdate only for
// reading, so a write-protected image fails the first test and can pass the second.
bool Opens(const std::string& path, DWORD access) {
  if (path.empty()) return false;
  try {
    NT_FILE file;
    file.Open(path.c_str(), access, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
              plat::FILE_ATTRIBUTE_NORMAL, nullptr);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void SetWaitEvent() {
  NT_SEC sec;
  NT_EVENT wait(UpdateSession::kWaitEvent, FALSE, FALSE, sec.GetAttributes());
  wait.Set();
}

KpxMessage WordMessage(WORD id, WORD value) {
  KpxMessage m(id);
  m.SetWord(0, value);
  m.SetLength(2);
  return m;
}

// A payload under two bytes counts as 0, which DownloadFile refuses as a block size.
WORD FirstWord(const KpxMessage& m) { return m.UsedLength() >= 2 ? m.GetWord(0) : 0; }

// The board's next message within `wait`; a silent board throws, as a failed transfer does.
void Await(BoardDeviceFile& reader, KpxMessage& out, DWORD wait) {
  if (!reader.ReadMessageWithin(out, wait)) throw Exception("The board did not answer", plat::WAIT_TIMEOUT, "UpdateSession", 0);
}

}  // namespace

void UpdateSession::VerifyUpdate(const Send& send) {
  DebugPrint("ThreadManager::Recieved:VerifyUpdate\n");
  NT_Reg key;
  OpenKey(key);
  constexpr DWORD kReadWrite = plat::GENERIC_READ | plat::GENERIC_WRITE;
  bool bios = Opens(ImagePath(key, kBiosValue), kReadWrite);
  bool application = Opens(ImagePath(key, kApplicationValue), kReadWrite);
  // Only the application decides the answer: with just the BIOS image missing the board still gets
  // 66, yet -1 is published below.
  KpxMessage answer = application ? KpxMessage(KpxMsg::VerifyAck) : WordMessage(KpxMsg::VerifyRefusal, 0);
  send(answer);
  // No session can complete without both images (RunUpdate needs them): the one who asked for
  // the update learns it now instead of waiting for a session that will not come.
  if (!bios || !application) {
    // Published before the event, so that a waiter woken by it finds the result already there.
    UpdateResult().Publish(-1);
    SetWaitEvent();
  }
}

int UpdateSession::RunUpdate(BoardDeviceFile& reader, BoardDeviceFile& writer, const KpxMessage& request) {
  try {
    std::string bios, application;
    {
      // The key is needed only for this block; the session then works on its own copies of the
      // paths, whatever happens to the registry values meanwhile.
      NT_Reg key;
      OpenKey(key);
      bios = ImagePath(key, kBiosValue);
      application = ImagePath(key, kApplicationValue);
    }
    if (!Opens(bios, plat::GENERIC_READ)) {
      DebugPrint("Error:: Could not access BIOS file[%s]\n", bios.c_str());
      return -1;
    }
    if (!Opens(application, plat::GENERIC_READ)) {
      DebugPrint("Error:: Could not access Application file[%s]\n", application.c_str());
      return -1;
    }
    // The request that started the session is served first; then the board's further requests.
    KpxMessage message = request;
    // A failed download only leaves the switch, so the board may ask again; without a success, the
    // loop ends when a wait or a transfer throws.
    for (;;) {
      switch (message.GetId()) {
        case KpxMsg::VerifyUpdate:
          DebugPrint("Sending Verify ACK\n");
          writer.WriteMessage(KpxMessage(KpxMsg::VerifyAck));
          break;
        case KpxMsg::UpdateBios:
          DebugPrint("Updating Bios with [%s]\n", bios.c_str());
          if (DownloadFile(reader, writer, bios.c_str(), FirstWord(message))) return KpxMsg::UpdateBios;
          break;
        case KpxMsg::UpdateApplication:
          DebugPrint("Updating Application with [%s] block size = %d\n", application.c_str(), FirstWord(message));
          if (DownloadFile(reader, writer, application.c_str(), FirstWord(message))) return KpxMsg::UpdateApplication;
          break;
        case KpxMsg::UpdateBlockAck:
          break;
        case KpxMsg::UpdateBlockNak:
          DebugOutput("Received UPDATE_NAK Reason Code(%d)\n", FirstWord(message));
          break;
        default:
          DebugPrint("Received an unexcepted message [0x%x]\n", message.GetId());
          break;
      }
      Await(reader, message, answer_wait_);
    }
  } catch (const Exception&) {
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("And exception occured\n");
  }
  return -1;
}

BOOL UpdateSession::DownloadFile(BoardDeviceFile& reader, BoardDeviceFile& writer, const char* path,
                                 WORD block_size) {
  // 998 bytes of data and the 2 of the counter fill the payload limit of 1000.
  if (block_size > kMaxBlockSize) block_size = kMaxBlockSize;
  NT_FILE file;
  try {
    // Thrown inside the try so that a refused size takes the same path as a failed transfer, and
    // the board is told 130.
    if (block_size == 0) throw Exception("Block size 0", 0, "UpdateSession", 0);
    file.Open(path, plat::GENERIC_READ, 0, nullptr, plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
    KpxMessage block(KpxMsg::UpdateBlock);
    WORD counter = 0;
    for (;;) {
      DWORD n = 0;
      // Reads straight in behind the counter. With 998-byte blocks, a 2500-byte image goes out as
      // 998, 998 and 504 bytes, with message lengths 1000, 1000 and 506.
      file.Read(block.Payload(2), block_size, &n, nullptr, 0);
      block.SetWord(0, counter);
      block.SetLength(static_cast<WORD>(n + 2));
      writer.WriteMessage(block);
      ++counter;
      KpxMessage answer;
      Await(reader, answer, answer_wait_);
      switch (answer.GetId()) {
        case KpxMsg::UpdateBlockAck:
          DebugOutput("[%d]", counter);
          // A short block marks the end of the image. An image of exactly 1996 bytes therefore
          // needs a third block with no data, of length 2.
          if (n < block_size) {
            writer.WriteMessage(KpxMessage(KpxMsg::UpdateEnd));
            return TRUE;
          }
          break;
        case KpxMsg::UpdateBlockNak:
          DebugPrint("\nNAK [0x%x]<%d>", FirstWord(answer), counter);
          // The board refused the block itself, so no abort is sent back.
          return FALSE;
        case KpxMsg::UpdateEnd:
          DebugPrint("End update");
          return TRUE;
        default:
          DebugPrint("Received an unexcepted message [0x%x]\n", answer.GetId());
          break;
      }
    }
  } catch (...) {
    // Has to come first: a thread being ended must unwind through this handler without sending an
    // abort or returning FALSE.
    PLAT_RETHROW_FORCED_UNWIND();
    bool ours = false;
    try {
      throw;
    } catch (const Exception&) {
      ours = true;
    } catch (...) {
    }
    file.Close();
    // The abort may fail as the block did; the session goes on either way.
    try {
      writer.WriteMessage(KpxMessage(KpxMsg::UpdateAbort));
    } catch (const Exception&) {
    }
    if (!ours) DebugPrint("Error downloading to KPX\n");
    return FALSE;
  }
}

UpdateResult::UpdateResult()
    : mapping_("KPX_UPDATE_RESULT", 0, sizeof(int), nullptr, NT_SEC().GetAttributes(), plat::PAGE_READWRITE) {
  // A named mapping lasts only while some process holds it open, so the asker has to keep its
  // object alive until it has read the result.
  value_ = static_cast<volatile int*>(mapping_.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, sizeof(int)));
}

void UpdateResult::Publish(int result) {
  // Atomic because the reader's process and the asker's share this int without a lock.
  __atomic_store_n(value_, result, __ATOMIC_SEQ_CST);
}

int UpdateResult::Read() const { return __atomic_load_n(value_, __ATOMIC_SEQ_CST); }
