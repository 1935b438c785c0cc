/*
 * Runs a read on the calling thread when it need not wait, and otherwise hands it to a worker
 * thread. mutex_ guards the state both threads share and is released while a read runs, so
 * cancel() and stop() can reach a waiting one.
 */
#include "overlapped_reader.h"

namespace plat::pipes::detail {

BOOL OverlappedReader::read(const std::shared_ptr<Connection>& connection, void* buffer, DWORD size, DWORD* read,
                            OVERLAPPED* overlapped) {
  io::start_overlapped(overlapped);
  if (read) *read = 0;
  std::unique_lock lock(mutex_);
  if (busy_) {
    lock.unlock();
    IoObject::complete(overlapped, ERROR_BUSY, 0);
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  // Cannot deadlock under mutex_: busy_ is false, so the worker is past its last use of the lock.
  if (worker_.joinable()) worker_.join();  // the previous read has ended
  bool cancellable = connection->clear_cancel();
  if (connection->readable_now() || !cancellable) {
    // Completes at once: like the synchronous call, and the record is signalled.
    lock.unlock();
    DWORD got = 0;
    DWORD status = connection->read(buffer, size, &got, steady::time_point::max());
    if (read) *read = got;
    IoObject::complete(overlapped, status, got);
    return io::finish(status);
  }
  busy_ = true;
  connection_ = connection;
  worker_ = std::thread([this, connection, buffer, size, overlapped] {
    DWORD got = 0;
    DWORD status = connection->read(buffer, size, &got, steady::time_point::max());
    if (status == ERROR_INVALID_HANDLE) status = ERROR_OPERATION_ABORTED;  // closed while waiting
    {
      // Cleared before the record completes, so a caller woken by it can start the next read
      // without getting ERROR_BUSY.
      std::lock_guard done(mutex_);
      busy_ = false;
      connection_.reset();
    }
    IoObject::complete(overlapped, status, got);
  });
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

void OverlappedReader::cancel() {
  std::lock_guard lock(mutex_);
  if (busy_ && connection_) connection_->cancel_reads();
}

void OverlappedReader::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    if (busy_ && connection_) connection_->cancel_reads();
    // Moved out so that the join runs without mutex_, which the worker needs to finish.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace plat::pipes::detail
