/*
 * Tests window messages end to end: an owner thread runs serve_window on a temporary machine while
 * the test thread finds the window by title and sends to it. The owner's callback stores each
 * message under a mutex and signals a condition variable, which wait_for uses to wait for a given
 * count. A test that starts an owner calls stop_owner at its end, because destroying a thread that
 * is still joinable terminates the program.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/testing/temp_machine.h"
#include "plat/winmsg.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(testkit::TempNet::Options options = {}) : net_("HOST", {}, options) {}

  // Runs an owner of `title` that collects what it receives.
  void start_owner(const std::string& title) {
    owner_ = std::thread([this, title] {
      plat::winmsg::serve_window(
          title,
          [this](std::uintptr_t data, const std::string& bytes) {
            std::lock_guard lock(mutex_);
            received_.push_back({data, bytes});
            cv_.notify_all();
          },
          [this] { return !stop_; });
    });
    // The window can be found once the owner has bound its socket file. This waits about 1 second
    // at most and reports no timeout; the tests assert on the handle themselves.
    for (int i = 0; i < 200 && !FindWindowA(nullptr, title.c_str()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop_owner() {
    // The flag is not set back, so a fixture object can run one owner only.
    stop_ = true;
    if (owner_.joinable()) owner_.join();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so messages that arrived earlier count too.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
  }

  testkit::TempNet net_;
  std::thread owner_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uintptr_t, std::string>> received_;
};

TEST_F(WindowTest, NoOwnerMeansNoWindowAndNothingSent) {
  EXPECT_EQ(FindWindowA(nullptr, "Nobody Here"), nullptr);
  COPYDATASTRUCT data{0, 4, const_cast<char*>("abc")};
  EXPECT_EQ(SendMessageA(nullptr, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 0);
}

TEST_F(WindowTest, CopyDataReachesTheOwnerExactly) {
  start_owner("Viewer Title");
  HWND window = FindWindowA(nullptr, "Viewer Title");
  ASSERT_NE(window, nullptr);
  char text[] = "abc\n";
  // The 5 bytes are the four characters of "abc\n" and the terminating null. The expected string
  // below is built with an explicit length, as it would otherwise stop before that null.
  COPYDATASTRUCT data{7, 5, text};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), TRUE);
  EXPECT_EQ(SendMessageA(window, 0x000C /* other message */, 0, 0), 0);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(received_[0].first, 7u);
  EXPECT_EQ(received_[0].second, std::string("abc\n\0", 5));
  stop_owner();
  // serve_window removes its socket file on the way out, so the title is gone once the owner is
  // joined.
  EXPECT_EQ(FindWindowA(nullptr, "Viewer Title"), nullptr);
}

// A machine root so deep that its window sockets' paths are longer than a socket address holds.
class DeepWindowTest : public WindowTest {
 protected:
  DeepWindowTest() : WindowTest({.deep = true}) {}
};

TEST_F(DeepWindowTest, CopyDataReachesAnOwnerUnderADeepRoot) {
  // Makes sure the premise holds: with a shorter root the test would pass without trying a long
  // path.
  ASSERT_GT((net_.root() / "windows" / "Viewer").native().size(), sizeof(sockaddr_un::sun_path));
  start_owner("Viewer");
  HWND window = FindWindowA(nullptr, "Viewer");
  ASSERT_NE(window, nullptr);
  COPYDATASTRUCT data{3, 4, const_cast<char*>("abc")};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), TRUE);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(received_[0].second, std::string("abc\0", 4));
  stop_owner();
}

TEST_F(WindowTest, StaleWindowFileIsTakenOverAndLiveOwnerKeepsItsTitle) {
  // A file left behind by an owner that died.
  fs::create_directories(net_.root() / "windows");
  { std::ofstream(net_.root() / "windows" / "Stale"); }
  // The plain file is enough to get a handle, but no socket is bound to it, so the send fails.
  HWND stale = FindWindowA(nullptr, "Stale");
  COPYDATASTRUCT data{0, 2, const_cast<char*>("x")};
  EXPECT_EQ(SendMessageA(stale, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), FALSE);
  // With the file still there, start_owner would find the window at once and return before its
  // owner had bound the title.
  fs::remove(net_.root() / "windows" / "Stale");
  start_owner("Stale");
  // The keep_running given here returns false, so this call would end even if it did get the
  // title. It reports a conflict because its empty probe reaches the running owner.
  EXPECT_EQ(plat::winmsg::serve_window("Stale", [](auto, const auto&) {}, [] { return false; }),
            plat::ERROR_ALREADY_EXISTS);
  stop_owner();
}

}  // namespace
