// Reads on pipe handles opened for overlapped I/O: a read that would wait returns 997 and goes
// on in a worker thread, which completes the record (status, bytes, event) when a message
// arrives, the read is cancelled (995) or the handle is closed (995). One read is outstanding
// per handle at a time; a second one while the first waits fails with 170.
#pragma once
#include <memory>
#include <mutex>
#include <thread>

#include "connection.h"
#include "plat/io.h"

namespace plat::pipes::detail {

class OverlappedReader {
 public:
  ~OverlappedReader() { stop(); }

  // ReadFile's result for an overlapped handle: TRUE/FALSE with the last error.
  BOOL read(const std::shared_ptr<Connection>& connection, void* buffer, DWORD size, DWORD* read,
            OVERLAPPED* overlapped);
  void cancel();  // CancelIo
  void stop();    // the handle is closing: the read (if any) ends with 995; waits for the worker

 private:
  std::mutex mutex_;
  std::thread worker_;
  bool busy_ = false;
  std::shared_ptr<Connection> connection_;  // of the outstanding read
};

}  // namespace plat::pipes::detail
