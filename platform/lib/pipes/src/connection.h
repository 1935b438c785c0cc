// One connected pair of pipe ends, seen from one side. Data travels on a stream socket as
// frames (u32 length in host order, then the bytes), one frame per WriteFile. Both ends also
// map one shared page (a memfd passed at connect time) whose flag says "disconnected by the
// server": the client checks it before every call and after every wake-up, so every later
// call fails with 233 without reading what is still queued.
//
// A reader takes whatever the socket holds (up to kReadAhead bytes) in one receive and serves its
// reads from that, so a message and its length word, or a header message and the payload
// message after it, cost one system call. The bytes a side holds so far are published in the
// shared page, so that the other side's flush still waits until they are delivered.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/io.h"
#include "plat/types.h"
#include "unix_socket.h"

namespace plat::pipes::detail {

class Connection {
 public:
  // Takes the data socket; maps the shared page of `state_fd` and closes that descriptor.
  // `client` selects the side: only the client obeys the disconnect flag.
  Connection(int data, int state_fd, bool client, bool message_mode);
  // False when the shared page could not be mapped (the connection is unusable).
  bool valid() const { return state_ != nullptr; }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Win32 status: 0, 234 (message longer than the buffer; the rest stays for the next read),
  // 109 (other end closed), 233 (disconnected by the server), 1460 (deadline passed).
  DWORD read(void* buffer, DWORD size, DWORD* got, steady::time_point deadline);
  DWORD write(const void* buffer, DWORD size, DWORD* put);
  // Each buffer as its own frame (message), in one system call when the socket takes them all.
  // At most kMaxFramesPerWrite buffers (else 87).
  static constexpr DWORD kMaxFramesPerWrite = 128;
  DWORD write_frames(const WriteBuffer* buffers, DWORD count, DWORD* put);
  // Returns when the other end has taken every byte written so far, or has closed.
  // Waits until the peer has read what was written: 0; ERROR_TIMEOUT at `deadline`.
  DWORD flush(steady::time_point deadline);
  DWORD peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message);

  void set_message_mode(bool on) { message_mode_ = on; }
  bool message_mode() const { return message_mode_; }
  // The other end closed its side (nothing more can arrive and nothing can be sent).
  bool peer_gone();

  // Overlapped reads: a pending read ends with 995 when cancel_reads() is called; a new read
  // first clears a cancel that came too late for the previous one.
  void cancel_reads();
  bool clear_cancel();  // also makes the cancel descriptor; false when that fails
  // A frame (or the rest of one) is waiting, or the other end is gone: a read will not wait.
  bool readable_now();

  // Server: tell the client it is disconnected and break the connection.
  void disconnect();
  // Either side: our handle is gone; wake every call blocked on this connection.
  void close();

 private:
  bool check_control();  // client: true once the server disconnected us
  struct Shared {
    std::atomic<std::uint32_t> disconnected;
    std::atomic<std::uint32_t> ahead[2];  // bytes read ahead, not yet delivered: server, client
  };
  static constexpr std::size_t kReadAhead = 4096;
  std::size_t ahead_size() const { return ahead_end_ - ahead_begin_; }
  void publish_ahead(std::uint32_t bytes);
  DWORD broken_status();
  DWORD wait_data(steady::time_point deadline);
  DWORD recv_some(char* buffer, std::size_t size, std::size_t* got, steady::time_point deadline);
  // Fills `size` bytes; *done says how many arrived, also when it fails.
  DWORD recv_exact(char* buffer, std::size_t size, std::size_t* done, steady::time_point deadline);

  int data_;
  Shared* state_ = nullptr;
  std::atomic<int> cancel_{-1};  // eventfd, made by the first overlapped read
  const bool client_;
  std::atomic<bool> message_mode_;
  std::atomic<bool> closed_{false};
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  // Under read_mutex_. A read that is cancelled or times out keeps what it already took off the
  // socket (a part of a frame's length, or of its data) for the next read, so the stream never
  // loses its place in the frames.
  bool in_frame_ = false;
  std::uint32_t left_ = 0;          // bytes of the current frame still on the socket
  std::vector<char> held_;          // bytes of the current frame taken but not yet delivered
  char header_[sizeof(std::uint32_t)] = {};
  std::size_t header_got_ = 0;      // bytes of the next frame's length taken so far
  // Under read_mutex_: the stream's bytes taken off the socket ahead of the reads, after held_.
  std::unique_ptr<char[]> ahead_;   // kReadAhead bytes, made by the first small read
  std::size_t ahead_begin_ = 0, ahead_end_ = 0;
  std::atomic<bool> ahead_waiting_{false};  // ahead_ holds bytes (read without the mutex)
};

}  // namespace plat::pipes::detail
