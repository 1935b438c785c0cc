// The frames of one connection, fed byte by byte from a raw socket: a read that gives up part
// way through a frame must leave the stream where it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "connection.h"
#include "plat/errors.h"

using plat::pipes::detail::Connection;

namespace {

std::string frame(const std::string& data) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + data;
}

void send_raw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(ConnectionFrames, AReadThatGivesUpMidFrameKeepsTheStreamInStep) {
  const std::string first = frame("0123456789"), second = frame("abc");
  for (std::size_t arrived : {2, 4, 8}) {  // inside the length, the length alone, part of the data
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(std::to_string(arrived) + (cancel ? " cancelled" : " timed out"));
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      Connection reader(fds[0], -1, false, true);
      send_raw(fds[1], first.substr(0, arrived));
      char buffer[16];
      DWORD got = 0;
      if (cancel) {
        ASSERT_TRUE(reader.clear_cancel());
        reader.cancel_reads();
        EXPECT_EQ(reader.read(buffer, sizeof buffer, &got, std::chrono::steady_clock::time_point::max()),
                  plat::ERROR_OPERATION_ABORTED);
      } else {
        EXPECT_EQ(reader.read(buffer, sizeof buffer, &got, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                  plat::ERROR_TIMEOUT);
      }
      EXPECT_EQ(got, 0u);
      send_raw(fds[1], first.substr(arrived) + second);

      DWORD peeked = 0, waiting = 0, left = 0;
      ASSERT_EQ(reader.peek(buffer, sizeof buffer, &peeked, &waiting, &left), 0u);
      EXPECT_EQ(std::string(buffer, peeked), "0123456789");
      EXPECT_EQ(waiting, 13u);
      // A short buffer, then the rest of the same message, then the next one.
      ASSERT_EQ(reader.read(buffer, 4, &got, std::chrono::steady_clock::time_point::max()), plat::ERROR_MORE_DATA);
      EXPECT_EQ(std::string(buffer, got), "0123");
      ASSERT_EQ(reader.read(buffer, sizeof buffer, &got, std::chrono::steady_clock::time_point::max()), 0u);
      EXPECT_EQ(std::string(buffer, got), "456789");
      ASSERT_EQ(reader.read(buffer, sizeof buffer, &got, std::chrono::steady_clock::time_point::max()), 0u);
      EXPECT_EQ(std::string(buffer, got), "abc");
      ::close(fds[1]);
    }
  }
}

}  // namespace
