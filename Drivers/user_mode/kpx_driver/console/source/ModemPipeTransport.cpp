/*
 * Carries console packets over a modem line that is reached through a modem server's named pipe.
 * Opening connects the pipe, exchanges control records and an attention byte with the far side,
 * and starts a read and a write thread; when a caller waits with an event, the read thread does
 * the answering itself. Outgoing packets are queued, SLIP-encoded and cut into data records, while
 * incoming data records are unpacked into bytes from which the decoder rebuilds packets. The
 * queues and the open flag are shared under one lock, and the close event ends the blocking waits
 * of both threads. Closing must stop the threads before it exchanges the hang-up records, because
 * pipe reads have no lock of their own.
 */
#include "ModemPipeTransport.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Trelgate.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/pipes.h"
#include "plat/sync.h"

namespace {

constexpr const char* kUnit = "dlserial";

// Copies a NUL-terminated text into a fixed field; FALSE (field untouched) when it does not fit.
bool CopyField(char* field, std::size_t size, const char* text, std::size_t length) {
  // The length does not count the terminator, so a field of 32 bytes takes at most 31 characters.
  if (length >= size) return false;
  std::memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

// Clearing the caller's handle through the reference makes a second call on it harmless, which the
// overlapping cleanup paths rely on.
void CloseIf(HANDLE& handle) {
  if (handle) plat::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

// Splits at the first colon and skips any colons right after it: "srv::m1" gives "srv" and "m1",
// and "srv:a:b" gives "srv" and "a:b". Without a colon the whole text is the machine and the modem
// is empty; a null text gives two empty names.
BOOL SplitConnectString(const char* text, char* machine, std::size_t machine_size, char* modem,
                        std::size_t modem_size) {
  if (!text) text = "";
  const char* colon = std::strchr(text, ':');
  std::size_t machine_length = colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  const char* rest = colon ? colon : text + machine_length;
  while (*rest == ':') ++rest;
  if (!CopyField(machine, machine_size, text, machine_length)) return FALSE;
  // The machine field is already written when the modem name turns out too long, so neither output
  // should be used after FALSE.
  if (!CopyField(modem, modem_size, rest, std::strlen(rest))) return FALSE;
  return TRUE;
}

ModemPipeTransport::~ModemPipeTransport() {
  // The threads use the pipe, the events and the queues, so they are told to end and joined before
  // any of these is freed.
  if (close_event_) plat::SetEvent(close_event_);
  JoinThreads();
  {
    std::lock_guard hold(lock_);
    PacketBufferPool::FreeChain(&read_queue_.head);
    PacketBufferPool::FreeChain(&write_queue_.head);
    read_queue_.tail = write_queue_.tail = nullptr;
  }
  ReleaseHandles();
}

// Ends no thread itself: a running thread must have been joined before this is called.
void ModemPipeTransport::ReleaseHandles() {
  CloseIf(pipe_);
  CloseIf(read_block_.hEvent);
  CloseIf(write_block_.hEvent);
  CloseIf(close_event_);
  CloseIf(read_thread_);
  CloseIf(write_thread_);
}

// Only waits; the handles stay open for the caller to close. A null handle is skipped, so it also
// serves when just one thread was started. The close event must be set first.
void ModemPipeTransport::JoinThreads() {
  // Both threads block only in waits that the close event ends (pipe writes complete inside the
  // call), so these joins are bounded once the close event is set.
  for (HANDLE thread : {read_thread_, write_thread_})
    if (thread) plat::WaitForSingleObject(thread, plat::INFINITE);
}

// ---------------------------------------------------------------------------------------------
// Opening

BOOL ModemPipeTransport::OpenPipe(const char* connect_text, bool dialling) {
  char machine[kPipeNameSize];
  // snprintf returns the length the full name would have had, so a result equal to or above the
  // buffer size means the name was cut.
  if (!SplitConnectString(connect_text, machine, sizeof machine, modem_, sizeof modem_) ||
      std::snprintf(pipe_name_, sizeof pipe_name_, "\\\\%s\\pipe\\ModemServer", machine) >=
          static_cast<int>(sizeof pipe_name_)) {
    DebugPrint("Connect string too long for a modem server's pipe name or a modem name.\n");
    pipe_name_[0] = '\0';
    plat::SetLastError(KPX_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DebugPrint("PIPE[%s]", pipe_name_);

  // Overlapped mode lets Complete wait for an operation and the close event together, and lets a
  // read and a write be pending at the same time.
  pipe_ = plat::CreateFile(pipe_name_, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, security_.GetAttributes(),
                           plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe_ == plat::INVALID_HANDLE_VALUE) {
    // The other methods test pipe_ for null, so the invalid-handle value must not stay in it.
    pipe_ = nullptr;
    DWORD error = plat::GetLastError();
    DebugPrint("Can't get a write handle to piper driver, Error = 0x%x\n", error);
    plat::SetLastError(dialling ? KPX_ERROR_PIPE : error);
    return FALSE;
  }
  // Keeps the error of the step that failed, since the trace and the closing of handles can
  // replace it.
  auto fail = [&](const char* line) {
    DWORD error = plat::GetLastError();
    DebugPrint(line, error);
    ReleaseHandles();
    plat::SetLastError(error);
    return FALSE;
  };
  read_block_ = {};
  if (!(read_block_.hEvent = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr)))
    return fail("Can't create event object for Read Overlapped.\n");
  // Reads and writes have separate overlapped blocks and events, so one thread's completion does
  // not end the other's wait.
  write_block_ = {};
  if (!(write_block_.hEvent = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr)))
    return fail("Can't create event object for Write Overlapped.\n");
  // In message mode one read returns bytes of one record only, so each record's kind is found at
  // the start of the buffer.
  DWORD mode = plat::PIPE_READMODE_MESSAGE;
  if (!plat::SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr)) return fail("Can't change pipe state..\n");
  // Manual reset keeps the event set for both threads and for later waits until CloseConnection
  // resets it.
  if (!(close_event_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr)))
    return fail("Error cannot create Comm Event object, Error = 0x%x\n");
  // Forgets data left over from a record of an earlier connection, which DlReadCommData would
  // otherwise hand out first.
  record_left_ = record_position_ = 0;
  return TRUE;
}

BOOL ModemPipeTransport::StartThreads() {
  auto fail = [&](const char* line) {
    DWORD error = plat::GetLastError();
    DebugPrint(line, error);
    CloseIf(read_event_);
    CloseIf(write_event_);
    ReleaseHandles();
    plat::SetLastError(error);
    return FALSE;
  };
  if (!(read_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr)))
    return fail("Error cannot create Input Que Event object, Error = 0x%x\n");
  if (!(write_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr)))
    return fail("Error cannot create Output Que Event object, Error = 0x%x\n");
  {
    // Open before the threads run: one that ends the link at once must find it open to end.
    std::lock_guard hold(lock_);
    read_queue_ = {};
    write_queue_ = {};
    open_ = true;
  }
  read_thread_ = plat::CreateThread(nullptr, 0, &ModemPipeTransport::ReadThread, this, 0, &read_thread_id_);
  if (read_thread_)
    write_thread_ = plat::CreateThread(nullptr, 0, &ModemPipeTransport::WriteThread, this, 0, &write_thread_id_);
  if (!read_thread_ || !write_thread_) {
    DWORD error = plat::GetLastError();
    // One of the two threads may be running; it is ended and joined before fail closes the handles
    // it uses.
    plat::SetEvent(close_event_);
    JoinThreads();
    {
      std::lock_guard hold(lock_);
      open_ = false;
    }
    // fail reads the last error again, so the one from CreateThread is put back after the joining.
    plat::SetLastError(error);
    return fail("Error cannot start the modem line's threads, Error = 0x%x\n");
  }
  return TRUE;
}

// The record starts zeroed, so a null number leaves an empty field and a hang-up names no modem. A
// number that does not fit is refused before anything is sent.
BOOL ModemPipeTransport::WriteControl(DWORD command, const char* number, DWORD flag, DWORD timeout) {
  ModemControlRecord record{};
  record.command = command;
  if (number && !CopyField(record.number, sizeof record.number, number, std::strlen(number))) {
    plat::SetLastError(KPX_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (command != MODEM_HANG_UP) std::memcpy(record.modem, modem_, sizeof record.modem);
  record.flag = flag;
  return DlWriteCommPacket(&record, sizeof record, timeout);
}

// The attention goes out as a single raw data byte, not as a SLIP frame.
BOOL ModemPipeTransport::SendAttention() {
  const BYTE attention = KRELLE_ATTENTION;
  DWORD written = 0;
  if (DlWriteCommData(&attention, 1, &written, kServerWait)) return TRUE;
  DebugPrint("Write of KRELLE_ATTENTION to serial device failed: Error is 0x%x\n", plat::GetLastError());
  return FALSE;
}

// The call is set up on the caller's thread: dial, wait for the connected record, pause,
// attention. The threads start only after that, so nothing else reads the pipe while the answer is
// awaited.
BOOL ModemPipeTransport::Connect(const char* dial_string, const char* connect_text) {
  // The number must fit the dial record's field; a number that does not is refused, not cut.
  if (!dial_string || std::strlen(dial_string) >= kNameField) {
    DebugPrint("Dial string missing or longer than %u characters.\n", static_cast<unsigned>(kNameField - 1));
    plat::SetLastError(KPX_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char first_free[32];
  if (!connect_text) {
    if (!GetFirstAvailableModem(first_free, sizeof first_free - 1)) {
      plat::SetLastError(KPX_ERROR_NO_MODEM);
      return FALSE;
    }
    connect_text = first_free;
  }
  if (!OpenPipe(connect_text, true)) return FALSE;
  // Pipe errors during the set-up are replaced by the console's own codes, set after the handles
  // are closed.
  auto fail = [&](DWORD code) {
    ReleaseHandles();
    plat::SetLastError(code);
    return FALSE;
  };
  if (!WriteControl(MODEM_DIAL, dial_string, 1, kServerWait)) return fail(KPX_ERROR_TRANSMIT);
  ModemControlRecord answer{};
  DWORD read = 0;
  if (!DlReadCommPacket(&answer, sizeof answer, &read, kServerWait)) return fail(KPX_ERROR_TRANSMIT);
  // The length is tested first: a message shorter than the command field cannot hold a whole
  // command.
  if (read < sizeof answer.command || answer.command != MODEM_CONNECTED) return fail(KPX_ERROR_PROTOCOL);
  plat::Sleep(kDialPause);
  if (!SendAttention()) return fail(KPX_ERROR_TRANSMIT);
  return StartThreads();
}

// With an event the call returns as soon as the threads run, and the event is set later, once a
// call has been answered. Without one it blocks until the call has been answered or has failed.
BOOL ModemPipeTransport::WaitForConnection(const char* connect_text, HANDLE connected_event) {
  connected_event_ = connected_event;
  if (!connect_text) {
    plat::SetLastError(KPX_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!OpenPipe(connect_text, false)) return FALSE;
  if (!WriteControl(MODEM_WAIT_FOR_CALL, "", 0, kServerWait)) {
    ReleaseHandles();
    return FALSE;
  }
  if (connected_event_) return StartThreads();  // the read thread answers the call
  if (!Answer()) {
    ReleaseHandles();
    return FALSE;
  }
  return StartThreads();
}

BOOL ModemPipeTransport::Answer() {
  // The call may come at any time: the wait for "connected" has no bound of its own (it ends
  // with the server, or, on the read thread, with CloseConnection).
  ModemControlRecord answer{};
  DWORD read = 0;
  if (!DlReadCommPacket(&answer, sizeof answer, &read, kNoTimeout)) return FALSE;
  if (read < sizeof answer.command || answer.command != MODEM_CONNECTED) {
    plat::SetLastError(KPX_ERROR_PROTOCOL);
    return FALSE;
  }
  // The request arrives as line data, so it may be spread over several records; WaitForText joins
  // them.
  if (!WaitForText(kKrelleRequest, kRequestWait)) {
    DebugPrint("Error invalid connect string..\n");
    return FALSE;
  }
  return SendAttention();
}

// ---------------------------------------------------------------------------------------------
// Pipe operations

BOOL ModemPipeTransport::Complete(BOOL started, plat::OVERLAPPED& block, DWORD* transferred, DWORD timeout) {
  if (!started) {
    if (plat::GetLastError() != plat::ERROR_IO_PENDING) return FALSE;
    // The operation's event comes first, so one that has finished counts as done even if the close
    // event is set as well.
    HANDLE events[2] = {block.hEvent, close_event_};
    DWORD waited = plat::WaitForMultipleObjects(2, events, FALSE, timeout);
    if (waited != plat::WAIT_OBJECT_0) {
      // Abandoned: cancel it and wait for it to end, so the record and its buffer are free
      // before they are used again.
      plat::CancelIo(pipe_);
      DWORD ignored = 0;
      plat::GetOverlappedResult(pipe_, &block, &ignored, TRUE);
      plat::SetLastError(waited == plat::WAIT_TIMEOUT ? plat::ERROR_TIMEOUT : plat::ERROR_OPERATION_ABORTED);
      return FALSE;
    }
  }
  return plat::GetOverlappedResult(pipe_, &block, transferred, FALSE);
}

// Sends one whole record or fails; a partial write counts as an error because the record could not
// be continued in a later message.
BOOL ModemPipeTransport::DlWriteCommPacket(const void* bytes, DWORD count, DWORD timeout) {
  if (!pipe_) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The write thread may already run while the read thread sends the attention in Answer, and both
  // would use the same write_block_.
  std::lock_guard one_writer(write_lock_);
  DWORD written = 0;
  BOOL started = plat::WriteFile(pipe_, bytes, count, &written, &write_block_);
  if (!started && plat::GetLastError() != plat::ERROR_IO_PENDING) return FALSE;
  if (!Complete(started, write_block_, &written, timeout)) return FALSE;
  if (written != count) {
    DebugPrint("Number of bytes written does not match desired...\n");
    plat::SetLastError(plat::ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

// Takes no lock, so there must be one reader at a time: the opening thread before the threads
// start, then the read thread, then CloseConnection after the join. The count is 0 whenever it
// fails.
BOOL ModemPipeTransport::DlReadCommPacket(void* buffer, DWORD maximum, DWORD* count, DWORD timeout) {
  *count = 0;
  if (!pipe_) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD read = 0;
  BOOL started = plat::ReadFile(pipe_, buffer, maximum, &read, &read_block_);
  if (!started && plat::GetLastError() != plat::ERROR_IO_PENDING) {
    DWORD error = plat::GetLastError();
    DebugPrint("DlReadComm, ReadFile failed with error 0x%x.\n", error);
    plat::SetLastError(error);
    return FALSE;
  }
  if (!Complete(started, read_block_, &read, timeout)) {
    DWORD error = plat::GetLastError();
    // Timeouts and aborted waits are ordinary ends of a read here, so they are not traced. The
    // error is set again for callers that look at it.
    if (error != plat::ERROR_TIMEOUT && error != plat::ERROR_OPERATION_ABORTED)
      DebugPrint("DlReadComm; GetOverlappedResult failed with 0x%x\n", error);
    plat::SetLastError(error);
    return FALSE;
  }
  DebugPrint("DlReadCommPacket: Just read %d bytes from PIPE.\n", static_cast<int>(read));
  *count = read;
  return TRUE;
}

BOOL ModemPipeTransport::DlWriteCommData(const BYTE* bytes, DWORD count, DWORD* written, DWORD timeout) {
  *written = 0;
  BYTE record[kModemRecordMax];
  // The timeout applies to each record, not to the whole buffer. On failure the count tells how
  // many bytes went out in complete records. A count of 0 sends nothing and succeeds.
  while (*written < count) {
    DWORD chunk = count - *written < kModemDataMax ? count - *written : kModemDataMax;
    DWORD length = BuildModemDataRecord(bytes + *written, chunk, record);
    if (!DlWriteCommPacket(record, length, timeout)) return FALSE;
    *written += chunk;
  }
  return TRUE;
}

// Turns records into a byte stream. What the caller's buffer cannot take stays in record_ for
// later calls: with 10 data bytes and a maximum of 4, three calls return 4, 4 and 2, and the next
// one reads the pipe again. While bytes are left over, the pipe and the timeout are not used.
BOOL ModemPipeTransport::DlReadCommData(BYTE* buffer, DWORD maximum, DWORD* count, DWORD timeout) {
  *count = 0;
  if (record_left_ == 0) {
    DWORD read = 0;
    if (!DlReadCommPacket(record_, sizeof record_, &read, timeout)) {
      DWORD error = plat::GetLastError();
      DebugPrint("DlReadCommPacket has failed...\n");
      plat::SetLastError(error);
      return FALSE;
    }
    DWORD kind = ModemRecordKind(record_, read);
    // Any record other than data is an error here, which in ReadLoop ends the link.
    if (kind != kModemDataKind) {
      DebugPrint("DlReadCommData: Just received packet that not a data packet..%d != %d\n", static_cast<int>(kind),
                 static_cast<int>(kModemDataKind));
      plat::SetLastError(plat::ERROR_INVALID_DATA);
      return FALSE;
    }
    if (!IsModemDataRecord(record_, read)) {
      DebugPrint("DlReadCommData: Error with packet size..\n");
      plat::SetLastError(plat::ERROR_INVALID_DATA);
      return FALSE;
    }
    record_left_ = read - kModemDataHeader;
    record_position_ = kModemDataHeader;
    // Success with a count of 0 is therefore possible, and callers have to loop.
    if (record_left_ == 0) return TRUE;  // a record without data
  }
  DWORD n = maximum < record_left_ ? maximum : record_left_;
  std::memcpy(buffer, record_ + record_position_, n);
  record_position_ += n;
  record_left_ -= n;
  *count = n;
  return TRUE;
}

// Searches the byte stream with the Knuth-Morris-Pratt method, so no byte has to be read twice.
// The timeout bounds each read, not the whole search. An empty text matches without reading.
BOOL ModemPipeTransport::WaitForText(const char* text, DWORD timeout) {
  const DWORD length = static_cast<DWORD>(std::strlen(text));
  // Longest proper prefix of text[0..i] that is also its suffix: where a match falls back to.
  std::vector<DWORD> fallback(length, 0);
  // For the text "abab" the table becomes 0, 0, 1, 2: after all four characters, the last two are
  // again a beginning of the text.
  for (DWORD i = 1, k = 0; i < length; ++i) {
    while (k > 0 && text[i] != text[k]) k = fallback[k - 1];
    if (text[i] == text[k]) ++k;
    fallback[i] = k;
  }
  BYTE bytes[64];
  DWORD matched = 0;
  while (matched < length) {
    // Never more than the text still needs, so no byte after it is consumed.
    DWORD want = length - matched < sizeof bytes ? length - matched : static_cast<DWORD>(sizeof bytes);
    DWORD got = 0;
    if (!DlReadCommData(bytes, want, &got, timeout)) {
      DWORD error = plat::GetLastError();
      DebugPrint("Read failed, looking for %s: Error is 0x%x\n", text, error);
      plat::SetLastError(error);
      return FALSE;
    }
    // Looking for "aab" in "aaab", the third "a" does not fit after two matches; the table falls
    // back to 1, the "a" fits there and makes it 2, and "b" completes the text.
    for (DWORD i = 0; i < got && matched < length; ++i) {
      while (matched > 0 && static_cast<char>(bytes[i]) != text[matched]) matched = fallback[matched - 1];
      if (static_cast<char>(bytes[i]) == text[matched]) ++matched;
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Threads

DWORD ModemPipeTransport::ReadThread(void* transport) {
  static_cast<ModemPipeTransport*>(transport)->ReadLoop();
  return 0;
}

DWORD ModemPipeTransport::WriteThread(void* transport) {
  static_cast<ModemPipeTransport*>(transport)->WriteLoop();
  return 0;
}

// Each thread frees the queue it serves; the other queue is left to the other thread or to
// CloseConnection. Once open_ is false, WritePacket adds nothing more.
void ModemPipeTransport::EndLink(PacketQueue& queue) {
  std::lock_guard hold(lock_);
  open_ = false;
  PacketBufferPool::FreeChain(&queue.head);
  queue.tail = nullptr;
}

void ModemPipeTransport::ReadLoop() {
  if (connected_event_) {
    if (!Answer()) {
      // Ends the write thread's wait, as no call was answered and there is no line to write to.
      plat::SetEvent(close_event_);
      EndLink(read_queue_);
      plat::SetEvent(read_event_);
      return;
    }
    plat::SetEvent(connected_event_);
  }
  // Runs for each packet the decoder completes, so one Feed may queue none, one or several.
  auto deliver = [this](PacketBuffer* frame) {
    {
      std::lock_guard hold(lock_);
      read_queue_.push(frame);
    }
    plat::SetEvent(read_event_);
  };
  BYTE bytes[kSlipFrameMax];
  for (;;) {
    DWORD got = 0;
    // Waits without a bound and leaves the loop on any failure: the close event, a broken pipe or
    // a record that is not data.
    if (!DlReadCommData(bytes, sizeof bytes, &got, kNoTimeout)) break;
    decoder_.Feed(bytes, got, deliver);
  }
  DebugPrint("Read from serial device failed: Error is 0x%x\n", plat::GetLastError());
  plat::SetEvent(close_event_);
  EndLink(read_queue_);
  // A half-received frame must not be joined to the first bytes of a later connection.
  decoder_.Reset();
  // Set after EndLink has cleared open_, so a woken session finds ReadPacket failing instead of an
  // empty queue.
  plat::SetEvent(read_event_);
}

void ModemPipeTransport::WriteLoop() {
  for (;;) {
    PacketBuffer* packet = nullptr;
    {
      std::unique_lock hold(lock_);
      while (write_queue_.empty()) {
        // The lock is dropped for the wait so that WritePacket can queue. A packet queued between
        // the unlock and the wait is not missed, because its event stays set until a wait takes
        // it.
        hold.unlock();
        HANDLE events[2] = {write_event_, close_event_};
        if (plat::WaitForMultipleObjects(2, events, FALSE, plat::INFINITE) != plat::WAIT_OBJECT_0) {
          DebugPrint("Write thread, connection closing down....\n");
          EndLink(write_queue_);
          return;
        }
        hold.lock();
      }
      packet = write_queue_.pop();
    }
    // Encoding copies the packet into frame_, so the packet can be freed before the slow pipe
    // write. Neither step holds the lock.
    DWORD length = SlipEncode(packet->ReadPosition(), packet->Length(), frame_, sizeof frame_);
    if (packet->AutoFree()) PacketBufferPool::Free(packet, kUnit, __LINE__);
    if (length == 0) {  // longer than any packet of the session; it cannot go on the line
      DebugPrint("Packet too long for a line frame; dropped.\n");
      continue;
    }
    DWORD written = 0;
    if (!DlWriteCommData(frame_, length, &written, kNoTimeout)) {
      DebugPrint("Write to serial device failed: Error is 0x%x\n", plat::GetLastError());
      // Ends the read thread's pending read as well; that thread then sets read_event_, which
      // wakes the session.
      plat::SetEvent(close_event_);
      EndLink(write_queue_);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Session side

BOOL ModemPipeTransport::WritePacket(PacketBuffer* packet) {
  {
    std::lock_guard hold(lock_);
    // A refused packet stays with the caller; an accepted one belongs to the queue until WriteLoop
    // takes it or the queue is freed.
    if (!open_) return FALSE;
    write_queue_.push(packet);
  }
  plat::SetEvent(write_event_);
  return TRUE;
}

// TRUE with a null packet means nothing is waiting; FALSE means the link has ended.
BOOL ModemPipeTransport::ReadPacket(PacketBuffer** packet) {
  std::lock_guard hold(lock_);
  *packet = nullptr;
  if (!open_) return FALSE;
  *packet = read_queue_.pop();
  return TRUE;
}

// Stops the threads and empties the queues first, then tells the server to hang up on the still
// open pipe. TRUE means the server confirmed it. FALSE can also come after the threads have ended,
// when there is no pipe or no confirmation in time.
BOOL ModemPipeTransport::CloseConnection() {
  if (close_event_) plat::SetEvent(close_event_);
  JoinThreads();
  CloseIf(read_thread_);
  CloseIf(write_thread_);
  {
    std::lock_guard hold(lock_);
    open_ = false;
    PacketBufferPool::FreeChain(&read_queue_.head);
    PacketBufferPool::FreeChain(&write_queue_.head);
    read_queue_.tail = write_queue_.tail = nullptr;
  }
  if (read_event_) plat::SetEvent(read_event_);  // a protocol thread waiting finds the link closed
  if (!pipe_) return FALSE;
  // Left set, the event would abort any hang-up read or write that does not complete at once. Both
  // threads have ended, so nothing else depends on it now.
  plat::ResetEvent(close_event_);

  // The hang-up: the server may still pass line data (records of up to 520 bytes) before its
  // answer; they are read whole and passed over. The whole exchange is bounded.
  const DWORD start = plat::GetTickCount();
  if (!WriteControl(MODEM_HANG_UP, nullptr, 0, kHangUpWait)) return FALSE;
  for (;;) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, which is 32 ms.
    DWORD spent = plat::GetTickCount() - start;
    if (spent >= kHangUpWait) return FALSE;
    BYTE record[kModemRecordMax];
    DWORD read = 0;
    // Each read gets only the time that remains, so a steady run of line data cannot stretch the
    // total wait.
    if (!DlReadCommPacket(record, sizeof record, &read, kHangUpWait - spent)) return FALSE;
    if (ModemRecordKind(record, read) == MODEM_HUNG_UP) return TRUE;
  }
}
