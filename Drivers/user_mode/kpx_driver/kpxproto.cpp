/*
 * Runs the console's side of the link: messages go out as packets guarded by CRCs, and received
 * packets become messages again. Callers and the session's protocol thread meet at queues guarded
 * by lock_. ConsoleSend fills the output queue, which SendStep empties one packet at a time,
 * waiting for the acknowledgement of the last. Received packets pass through ReceiveStep, TakeIn
 * and Deliver to the input or alert queue, where KpxWaitForMessage and PopAlert take them. A
 * session is opened once, and Close ends the thread before it frees what the thread uses.
 */
#include "kpxproto.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/sync.h"

namespace {

constexpr const char* kUnit = "kpxproto";

// Entry i is what eight shifts, high bit first, make of i in the upper byte with the polynomial
// 0x1021. Bits that move above bit 15 do not affect the test and are cut by the cast.
constexpr std::array<WORD, 256> make_crc_table() {
  std::array<WORD, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    table[i] = static_cast<WORD>(crc);
  }
  return table;
}
constexpr std::array<WORD, 256> kCrcTable = make_crc_table();
// Pins the polynomial and the shift direction at compile time. For index 1, seven shifts take
// 0x0100 to 0x8000, and the eighth drops that bit and leaves 0x1021.
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042 && kCrcTable[128] == 0x9188 &&
              kCrcTable[255] == 0x1EF0);

WORD read_word(const BYTE* bytes) { return static_cast<WORD>(bytes[0] | (bytes[1] << 8)); }

// Copied out, so the buffer needs no particular alignment. The packet must already be known to
// hold a full header.
ConsolePacket header_of(const PacketBuffer* packet) {
  ConsolePacket header;
  std::memcpy(&header, packet->ReadPosition(), sizeof header);
  return header;
}

}  // namespace

// The data byte enters at the low end of the register, not through the table index as in the
// common fast variant. The byte 01 alone gives 0x0001, and 01 00 00 gives 0x1021. The two variants
// give different results, so both ends of the link must use this one.
WORD ConsoleCrc16(const void* bytes, std::size_t count) {
  const BYTE* b = static_cast<const BYTE*>(bytes);
  unsigned crc = 0;
  for (std::size_t i = 0; i < count; ++i) crc = kCrcTable[crc >> 8] ^ ((crc << 8) & 0xFFFF) ^ b[i];
  return static_cast<WORD>(crc);
}

BOOL CheckPacket(const BYTE* bytes, std::size_t count) {
  if (!bytes || count < 2) return FALSE;
  // An acknowledgement carries no CRC; its exact length is the one check made on it.
  if (bytes[0] == CONSOLE_PACKET_ACK) return count == kConsoleAckLength;
  if (count < kConsolePacketOverhead) return FALSE;
  // The header CRC covers the first 10 bytes and sits behind them, low byte first. The CRC at the
  // end covers everything before it, the header CRC included.
  if (read_word(bytes + 10) != ConsoleCrc16(bytes, 10)) return FALSE;
  return read_word(bytes + count - 2) == ConsoleCrc16(bytes, count - 2);
}

ConsoleTransport::~ConsoleTransport() {
  if (read_event_) plat::CloseHandle(read_event_);
  if (write_event_) plat::CloseHandle(write_event_);
}

// ---------------------------------------------------------------------------------------------
// Queues

void ConsoleSession::FreeQueue(Queue& queue) {
  while (PacketBuffer* buffer = queue.pop()) {
    // A packet that was never sent still owns its event. It is closed without being set, so nobody
    // takes the packet for acknowledged.
    if (HANDLE event = buffer->CompletionEvent()) plat::CloseHandle(event);
    PacketBufferPool::Free(buffer, kUnit, __LINE__);
  }
}

// The event of a queue is set exactly while the queue holds something; both change together
// under the lock, so a waiter never finds the event set over an empty queue.
PacketBuffer* ConsoleSession::Take(Queue& queue, HANDLE empty_event) {
  std::lock_guard hold(lock_);
  PacketBuffer* buffer = queue.pop();
  // After the link has ended the event is left alone: EndLink sets it over a possibly empty queue
  // to release waiters, and a reset here would put them back to sleep.
  if (empty_event && queue.empty() && open_) plat::ResetEvent(empty_event);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

ConsoleSession::~ConsoleSession() {
  // With a thread running, only Close can take the session down in the right order. Without one,
  // the steps below release what an unfinished opening left behind.
  if (thread_) {
    Close();
    return;
  }
  FreeQueue(input_);
  FreeQueue(output_);
  FreeQueue(alerts_);
  if (input_event_) plat::CloseHandle(input_event_);
  if (output_event_) plat::CloseHandle(output_event_);
  delete transport_;
}

BOOL ConsoleSession::Open(int type, const char* dial_string, const char* connect_text) {
  ConsoleTransport* transport = make_transport_ ? make_transport_(type) : nullptr;
  if (!transport) {
    DebugPrint("Error: create transport object..\n");
    return FALSE;
  }
  return Open(transport, dial_string, connect_text);
}

// The session owns the transport from this call on, even when it refuses it. After a failed
// Connect the transport is kept until Close or the destructor deletes it.
BOOL ConsoleSession::Open(ConsoleTransport* transport, const char* dial_string, const char* connect_text) {
  if (!transport) return FALSE;
  if (transport_) {  // opened once only
    delete transport;
    plat::SetLastError(plat::ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  transport_ = transport;
  if (!transport_->Connect(dial_string, connect_text)) {
    DebugPrint("Error trying to connect using transport %d\n", transport_->Type());
    return FALSE;
  }
  return Start("ConsoleWaitkpx");
}

BOOL ConsoleSession::OpenWaiting(int type, const char* connect_text, HANDLE connected_event) {
  connected_event_ = connected_event;
  ConsoleTransport* transport = make_transport_ ? make_transport_(type) : nullptr;
  if (!transport) return FALSE;
  return OpenWaiting(transport, connect_text, connected_event);
}

BOOL ConsoleSession::OpenWaiting(ConsoleTransport* transport, const char* connect_text, HANDLE connected_event) {
  if (!transport) return FALSE;
  if (transport_) {
    delete transport;
    plat::SetLastError(plat::ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  // EndLink sets this event too, so someone waiting for a call also wakes when the link ends. The
  // handle is not duplicated and must stay open until the thread has ended.
  connected_event_ = connected_event;
  transport_ = transport;
  if (!transport_->WaitForConnection(connect_text, connected_event)) return FALSE;
  return Start("ConsoleWaitKpx");
}

BOOL ConsoleSession::Start(const char* wait_kind) {
  // A failed step closes the link and leaves its own error as the last error.
  auto fail = [&](const char* queue) {
    // Read first and put back at the end, because closing the connection may change the last
    // error.
    DWORD error = plat::GetLastError();
    if (queue) DebugPrint("%s Error: cannot create %s Que Event object, Error = 0x%x\n", wait_kind, queue, error);
    transport_->CloseConnection();
    plat::SetLastError(error);
    return FALSE;
  };
  // A manual-reset event, clear at first: it has to stay set while messages are queued, and Take
  // clears it with the last one.
  if (!(input_event_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr))) return fail("Input");
  if (!(output_event_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr))) return fail("Output");
  // Started last, since Run uses the transport and both events at once.
  thread_ = plat::CreateThread(nullptr, 0, &ConsoleSession::KpxProcessThread, this, 0, &thread_id_);
  if (!thread_) return fail(nullptr);
  return TRUE;
}

void ConsoleSession::Close() {
  // This has to come before the wait, which has no time limit. Close must not be called on the
  // protocol thread, which would then wait for itself.
  if (transport_) transport_->CloseConnection();
  if (thread_) {
    // The closed transport fails the thread's next ReadPacket, which ends it.
    plat::WaitForSingleObject(thread_, plat::INFINITE);
    plat::CloseHandle(thread_);
    thread_ = nullptr;
  }
  {
    std::lock_guard hold(lock_);
    FreeQueue(input_);
    FreeQueue(output_);
    FreeQueue(alerts_);
  }
  if (input_event_) plat::CloseHandle(input_event_);
  if (output_event_) plat::CloseHandle(output_event_);
  input_event_ = output_event_ = nullptr;
  delete transport_;
  transport_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// API side

BOOL ConsoleSession::ConsoleSend(const ConsoleMessage* message, HANDLE completion_event) {
  if (!message || message->length > kConsoleBodyMax) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD packet_length = message->length + kConsoleMessageHeader + kConsolePacketOverhead;
  // Checked before a sequence number is taken, so a refused message leaves no gap in the
  // numbering.
  if (transport_ && packet_length > transport_->MaxPacketLength()) {
    DebugPrint("ConsoleSend: a message of %u bytes makes a packet of %u bytes, longer than the %u bytes of "
               "transport %d; refused\n",
               static_cast<unsigned>(message->length + kConsoleMessageHeader), static_cast<unsigned>(packet_length),
               static_cast<unsigned>(transport_->MaxPacketLength()), transport_->Type());
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PacketBuffer* packet = PacketBufferPool::Allocate();
  if (!packet) {
    plat::SetLastError(KPX_ERROR_ALLOCATING);
    return FALSE;
  }
  // The session's own handle: the caller may close its handle before the acknowledgement comes.
  HANDLE own_event = completion_event ? plat::handle_duplicate(completion_event) : nullptr;
  // The number is taken and the packet queued under one lock, so packets of concurrent callers
  // leave in the order of their numbers. The same lock covers open_, so nothing is queued after
  // EndLink has emptied the queue.
  std::unique_lock hold(lock_);
  if (!open_) {
    hold.unlock();
    PacketBufferPool::Free(packet, kUnit, __LINE__);
    if (own_event) plat::CloseHandle(own_event);
    plat::SetLastError(KPX_ERROR_COMM_CLOSED);
    DebugPrint("ConsoleSend::Closing");
    return FALSE;
  }
  WORD total = static_cast<WORD>(message->length + kConsoleMessageHeader);
  // The message travels whole, as one fragment, so the same total stands in two length fields.
  ConsolePacket header{CONSOLE_PACKET_DATA_ACK, send_sequence_++, total, 0, 1, total, 0};
  // Must be in place before the header is appended, because the CRC at the packet's end covers it
  // as well.
  header.header_crc = ConsoleCrc16(&header, 10);
  packet->Append(&header, sizeof header);
  packet->Append(message, total);
  WORD crc = ConsoleCrc16(packet->ReadPosition(), packet->Length());
  packet->AppendByte(static_cast<BYTE>(crc));
  packet->AppendByte(static_cast<BYTE>(crc >> 8));
  packet->SetCompletionEvent(own_event);
  output_.push(packet);
  plat::SetEvent(output_event_);
  return TRUE;
}

// Copies a delivered message (its 12-byte header, then the message bytes) into a caller's
// 1004-byte buffer: no more than the message's total length, the bytes really held and the
// buffer. The rest of the buffer is cleared and the body length cut to what was copied, so no
// stale bytes are ever read as part of the message.
void ConsoleSession::CopyOut(PacketBuffer* message, ConsoleMessage* out) {
  // Deliver lets in only messages that hold a full message header, so neither this subtraction nor
  // the one on the body length wraps.
  DWORD held = message->Length() - kConsolePacketHeader;
  DWORD n = std::min<DWORD>({header_of(message).total_length, held, kConsoleMessageMax});
  auto* bytes = reinterpret_cast<BYTE*>(out);
  std::memcpy(bytes, message->ReadPosition() + kConsolePacketHeader, n);
  std::memset(bytes + n, 0, kConsoleMessageMax - n);
  // A message that claims 100 body bytes when only 40 were copied is handed on with a length of
  // 40.
  if (out->length > n - kConsoleMessageHeader) out->length = static_cast<WORD>(n - kConsoleMessageHeader);
}

// Two limits run side by side: kTimeout since the last unexpected message, and kWaitLimit for the
// whole call, so a steady flow of other messages cannot hold the caller forever. Messages of
// another type are used up on the way and are not kept for a later call.
BOOL ConsoleSession::KpxWaitForMessage(WORD wanted_type, ConsoleMessage* message) {
  const DWORD start = plat::GetTickCount();
  DWORD window_start = start;
  for (;;) {
    // The queue is tried before open_ is looked at, so answers that arrived before the link closed
    // are still returned.
    if (PacketBuffer* taken = Take(input_, input_event_)) {
      CopyOut(taken, message);
      PacketBufferPool::Free(taken, kUnit, __LINE__);
      if (message->type == wanted_type || wanted_type == CONSOLE_MSG_ANY) return TRUE;
      if (message->type == CONSOLE_MSG_LOGIN_REJECTED) {
        DebugPrint("\t\t\tIncorrect Login Parameters\n");
        plat::SetLastError(KPX_ERROR_LOGIN_REJECTED);
        return FALSE;
      }
      DebugPrint("Got unexpected message of Type 0x%x\n", message->type);
      window_start = plat::GetTickCount();  // another message restarts the time-out
      continue;
    }
    {
      std::lock_guard hold(lock_);
      if (!open_) {
        DebugPrint("KpxWaitForMessage:Comm port is closed leaving...\n");
        plat::SetLastError(KPX_ERROR_COMM_CLOSED);
        return FALSE;
      }
      // A message may have come in since Take found the queue empty; without this check it could
      // be answered with a time-out.
      if (!input_.empty()) continue;
    }
    DWORD now = plat::GetTickCount();
    // Unsigned differences stay right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010 is
    // 32 ms.
    DWORD in_window = now - window_start;
    DWORD in_call = now - start;
    if (in_window >= kTimeout || in_call >= kWaitLimit) {
      plat::SetLastError(KPX_ERROR_TIMEOUT);
      return FALSE;
    }
    // Both limits were found unreached just above, so neither difference wraps, and the nearer one
    // ends the sleep.
    DWORD wait = std::min(kTimeout - in_window, kWaitLimit - in_call);
    if (plat::WaitForSingleObject(input_event_, wait) == plat::WAIT_FAILED) {
      plat::SetLastError(KPX_ERROR_COMM_CLOSED);
      return FALSE;
    }
  }
}

// Does not wait: with no alert queued it returns FALSE at once and leaves the caller's buffer
// untouched.
BOOL ConsoleSession::PopAlert(ConsoleMessage* message) {
  PacketBuffer* alert = Take(alerts_, nullptr);
  if (!alert) return FALSE;
  CopyOut(alert, message);
  PacketBufferPool::Free(alert, kUnit, __LINE__);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Protocol thread

DWORD ConsoleSession::KpxProcessThread(void* session) {
  static_cast<ConsoleSession*>(session)->Run();
  return 0;
}

// Each pass reads at most one packet and then takes one sending step. The thread sleeps only when
// both steps had nothing to do, so a backlog on either side is worked off without a pause.
void ConsoleSession::Run() {
  running_ = true;
  send_state_ = SendState::kIdle;
  while (running_) {
    int idle = 0;
    ReceiveStep(idle);
    if (running_) SendStep(idle);
    if (!running_ || idle != 2) continue;
    if (send_state_ == SendState::kAwaiting) {
      // The wait is bounded so that SendStep gets to check its resend time. The output event is
      // left out because a queued packet cannot go yet, and its set event would keep the loop
      // spinning.
      plat::WaitForSingleObject(transport_->ReadEvent(), kAwaitingWait);
    } else {
      HANDLE events[2] = {output_event_, transport_->ReadEvent()};
      // Nothing is due at a fixed time here, so only new output or the transport's read event ends
      // the sleep. A transport therefore has to signal its read event when it is closed.
      plat::WaitForMultipleObjects(2, events, FALSE, plat::INFINITE);
    }
  }
  EndLink();
}

void ConsoleSession::ReceiveStep(int& idle) {
  PacketBuffer* packet = nullptr;
  // FALSE means the link is gone, while TRUE without a packet just means that nothing has arrived.
  running_ = transport_->ReadPacket(&packet) != FALSE;
  if (!running_ || !packet) {
    ++idle;
    if (packet) PacketBufferPool::Free(packet, kUnit, __LINE__);
    return;
  }
  const BYTE* bytes = packet->ReadPosition();
  // A damaged packet gets no acknowledgement, so its sender has reason to repeat it. The pass does
  // not count as idle, and the next packet is read at once.
  if (!CheckPacket(bytes, packet->Length())) {
    PacketBufferPool::Free(packet, kUnit, __LINE__);
    return;
  }
  const BYTE sequence = bytes[1];
  switch (bytes[0]) {
    case CONSOLE_PACKET_ACK:
      // A late acknowledgement of an earlier packet has another number and must not release the
      // one now outstanding.
      if (sequence == outstanding_sequence_) ack_received_ = true;
      PacketBufferPool::Free(packet, kUnit, __LINE__);
      return;
    case CONSOLE_PACKET_DATA_ACK: {
      PacketBuffer* ack = PacketBufferPool::Allocate();
      if (!ack) {  // left unacknowledged: the board sends it again
        PacketBufferPool::Free(packet, kUnit, __LINE__);
        return;
      }
      ack->AppendByte(CONSOLE_PACKET_ACK);
      ack->AppendByte(sequence);
      // A written packet belongs to the transport; it is freed here only when the write fails. The
      // answer goes out before the sequence is compared, since a repeat may mean that the first
      // acknowledgement was lost.
      running_ = transport_->WritePacket(ack) != FALSE;
      if (!running_) {
        PacketBufferPool::Free(ack, kUnit, __LINE__);
        PacketBufferPool::Free(packet, kUnit, __LINE__);
        return;
      }
      // The first number received sets the start of the count, so the board may begin at any
      // value.
      if (!expected_known_) {
        expected_known_ = true;
        expected_sequence_ = sequence;
      }
      if (sequence == expected_sequence_) {
        ++expected_sequence_;
        TakeIn(packet);
      } else {
        PacketBufferPool::Free(packet, kUnit, __LINE__);  // a repeat, acknowledged again
      }
      return;
    }
    // This kind is neither acknowledged nor compared with the expected number.
    case CONSOLE_PACKET_DATA:
      TakeIn(packet);
      return;
    default:
      PacketBufferPool::Free(packet, kUnit, __LINE__);
      return;
  }
}

void ConsoleSession::TakeIn(PacketBuffer* packet) {
  const ConsolePacket header = header_of(packet);
  const DWORD length = packet->Length();
  // The data length comes from the packet itself and is checked against the bytes held before
  // anything is cut or copied by it.
  if (header.data_length + kConsolePacketOverhead > length) {
    DebugPrint("Kpxproto: packet %d claims %u data bytes in %u, dropped\n", header.sequence, header.data_length,
               length);
    PacketBufferPool::Free(packet, kUnit, __LINE__);
    return;
  }
  // With 40 bytes held and 20 of data behind the 12-byte header, 8 are cut from the end, the CRC
  // among them.
  packet->Unappend(length - kConsolePacketHeader - header.data_length);  // keep header and data

  if (!reassembly_) {
    if (header.fragments == 1) {
      Deliver(packet);
    } else if (header.fragments == 0) {
      PacketBufferPool::Free(packet, kUnit, __LINE__);
    } else {
      // The first fragment's buffer collects the message: its header stays in front and later
      // fragments add only their data, in order of arrival. A message of 3 fragments leaves 2 to
      // come.
      reassembly_ = packet;
      reassembly_discarding_ = false;
      remaining_length_ = header.total_length > header.data_length ? header.total_length - header.data_length : 0;
      remaining_fragments_ = header.fragments - 1;
    }
    return;
  }

  // After an overflow the remaining fragments are still counted but not stored, so the packet
  // after the last of them starts a new message.
  if (!reassembly_discarding_ &&
      !reassembly_->Append(packet->ReadPosition() + kConsolePacketHeader, header.data_length)) {
    DebugPrint("Kpxproto: reassembled message outgrows its buffer, dropped\n");
    reassembly_discarding_ = true;
  }
  remaining_length_ = remaining_length_ > header.data_length ? remaining_length_ - header.data_length : 0;
  --remaining_fragments_;
  PacketBufferPool::Free(packet, kUnit, __LINE__);
  if (remaining_fragments_ == 0) {
    PacketBuffer* message = reassembly_;
    reassembly_ = nullptr;
    if (reassembly_discarding_) PacketBufferPool::Free(message, kUnit, __LINE__);
    else Deliver(message);
  }
}

void ConsoleSession::Deliver(PacketBuffer* message) {
  // Bytes beyond the message's stated total do not count, so padding cannot make a short message
  // look complete.
  DWORD held = std::min<DWORD>(message->Length() - kConsolePacketHeader, header_of(message).total_length);
  if (held < kConsoleMessageHeader) {  // too short to be a message
    PacketBufferPool::Free(message, kUnit, __LINE__);
    return;
  }
  WORD type = read_word(message->ReadPosition() + kConsolePacketHeader);
  if (type == CONSOLE_MSG_DROPPED) {
    PacketBufferPool::Free(message, kUnit, __LINE__);
    return;
  }
  std::lock_guard hold(lock_);
  // Alerts go to their own queue, so they neither answer nor disturb a caller waiting for a reply.
  // No event is set, as PopAlert polls.
  if (type == CONSOLE_MSG_ALERT) {
    alerts_.push(message);
  } else {
    input_.push(message);
    plat::SetEvent(input_event_);
  }
}

// One packet is outstanding at a time. In the idle state the next one is sent; otherwise the step
// checks for its acknowledgement, then for a resend that is due.
void ConsoleSession::SendStep(int& idle) {
  if (send_state_ == SendState::kIdle) {
    PacketBuffer* packet = Take(output_, output_event_);
    if (!packet) {
      ++idle;
      return;
    }
    HANDLE event = packet->CompletionEvent();
    // The event is taken off first, because the packet passes to the transport with the write.
    packet->SetCompletionEvent(nullptr);
    if (packet->ReadPosition()[0] == CONSOLE_PACKET_DATA_ACK) {
      outstanding_sequence_ = packet->ReadPosition()[1];
      ack_received_ = false;
      saved_length_ = packet->Length();
      // The transport keeps the packet it is given, so a resend needs this copy of the bytes.
      std::memcpy(saved_, packet->ReadPosition(), saved_length_);
      saved_event_ = event;
      send_state_ = SendState::kAwaiting;
    } else if (event) {
      plat::CloseHandle(event);  // nothing acknowledges this packet
    }
    running_ = transport_->WritePacket(packet) != FALSE;
    if (!running_) {
      PacketBufferPool::Free(packet, kUnit, __LINE__);
      return;
    }
    last_send_time_ = plat::GetTickCount();
    resend_count_ = 0;
    return;
  }

  if (ack_received_) {
    if (saved_event_) {
      plat::SetEvent(saved_event_);
      plat::CloseHandle(saved_event_);
      saved_event_ = nullptr;
    }
    send_state_ = SendState::kIdle;
    // Not counted as idle, so the next pass sends the next queued packet without sleeping.
    return;
  }
  if (plat::GetTickCount() - last_send_time_ <= kResendAfter) {
    ++idle;
    return;
  }
  if (resend_count_ >= kMaxResends) {
    DebugPrint("KPXPROTO:Failed to receive ACK after 5 resends closing connection.\n");
    // Giving up on one packet ends the whole link, and Run then goes on to EndLink.
    running_ = false;
    return;
  }
  PacketBuffer* copy = PacketBufferPool::Allocate();
  // Neither the send time nor the resend count changes, so a shortage of buffers costs none of the
  // allowed resends.
  if (!copy) {  // tried again on a later pass
    ++idle;
    return;
  }
  copy->Append(saved_, saved_length_);
  running_ = transport_->WritePacket(copy) != FALSE;
  if (!running_) {
    PacketBufferPool::Free(copy, kUnit, __LINE__);
    return;
  }
  DebugPrint("Kpxproto: just resent packet %d.. [%d]\n", outstanding_sequence_, resend_count_);
  last_send_time_ = plat::GetTickCount();
  ++resend_count_;
}

void ConsoleSession::EndLink() {
  {
    // The flag and the queue change under one lock: a concurrent ConsoleSend either queued its
    // packet before and has it freed here, or finds the link closed. Received messages stay queued
    // and can be read until Close.
    std::lock_guard hold(lock_);
    open_ = false;
    FreeQueue(output_);
  }
  if (saved_event_) {  // never acknowledged: its event stays clear
    plat::CloseHandle(saved_event_);
    saved_event_ = nullptr;
  }
  if (reassembly_) {
    PacketBufferPool::Free(reassembly_, kUnit, __LINE__);
    reassembly_ = nullptr;
  }
  DebugPrint("KpxProcessThread:  The comm link has been closed exit thread...\n");
  // Wakes a caller in KpxWaitForMessage even with an empty queue; it then sees open_ cleared and
  // returns. This must follow the change of open_, or the caller could go back to waiting.
  plat::SetEvent(input_event_);
  if (connected_event_) plat::SetEvent(connected_event_);
}
