// One connected pair of pipe ends, seen from one side. Data travels on a stream socket as
// frames (u32 length in host order, then the bytes), one frame per WriteFile. A second socket
// carries the server's control signals to the client: 'D' means "disconnected" and makes
// every later call of the client fail with 233 without reading what is still queued.
#pragma once
#include <atomic>
#include <mutex>

#include "plat/types.h"
#include "unix_socket.h"

namespace plat::pipes::detail {

class Connection {
 public:
  // Takes both descriptors. `client` selects the side: only the client watches the control
  // socket, only the server sends on it.
  Connection(int data, int control, bool client, bool message_mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Win32 status: 0, 234 (message longer than the buffer; the rest stays for the next read),
  // 109 (other end closed), 233 (disconnected by the server), 1460 (deadline passed).
  DWORD read(void* buffer, DWORD size, DWORD* got, steady::time_point deadline);
  DWORD write(const void* buffer, DWORD size, DWORD* put);
  // Returns when the other end has taken every byte written so far, or has closed.
  DWORD flush();
  DWORD peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message);

  void set_message_mode(bool on) { message_mode_ = on; }
  bool message_mode() const { return message_mode_; }
  // The other end closed its side (nothing more can arrive and nothing can be sent).
  bool peer_gone();

  // Overlapped reads: a pending read ends with 995 when cancel_reads() is called; a new read
  // first clears a cancel that came too late for the previous one.
  void cancel_reads();
  void clear_cancel();
  // A frame (or the rest of one) is waiting, or the other end is gone: a read will not wait.
  bool readable_now();

  // Server: tell the client it is disconnected and break the connection.
  void disconnect();
  // Either side: our handle is gone; wake every call blocked on this connection.
  void close();

 private:
  bool check_control();  // client: true once the server disconnected us
  DWORD broken_status();
  DWORD wait_data(steady::time_point deadline);
  DWORD recv_exact(char* buffer, std::size_t size, steady::time_point deadline);

  int data_;
  int control_;
  int cancel_;  // eventfd
  const bool client_;
  std::atomic<bool> message_mode_;
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> control_closed_{false};
  std::atomic<bool> closed_{false};
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  bool in_frame_ = false;     // under read_mutex_
  std::uint32_t left_ = 0;    // unread bytes of the current frame
};

}  // namespace plat::pipes::detail
