/*
 * Checks what DebugPrint does with and without a viewer window listening. The fixture runs the
 * window on its own thread, which appends received bytes to lines_ under mutex_ and wakes the test
 * through cv_; the last test puts the separate viewer program in its place. A window has to be up
 * before the first print whose arrival is checked, because without one a print goes nowhere.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "dbgprint.h"
#include "plat/errors.h"
#include "plat/testing/temp_machine.h"
#include "plat/winmsg.h"


namespace {

class DebugPrintTest : public ::testing::Test {
 protected:
  void SetUp() override { net_.emplace("HOST"); }
  void TearDown() override {
    // The viewer thread has to be joined while mutex_, lines_ and the temporary machine still
    // exist, since serving the window uses them; a test that started no viewer skips the join.
    stop_ = true;
    if (viewer_.joinable()) viewer_.join();
    net_.reset();
  }
  void start_viewer() {
    viewer_ = std::thread([this] {
      plat::winmsg::serve_window(
          "Veltro Debug",
          [this](std::uintptr_t, const std::string& bytes) {
            std::lock_guard lock(mutex_);
            lines_.push_back(bytes);
            cv_.notify_all();
          },
          [this] { return !stop_; });
    });
    for (int i = 0; i < 200 && !plat::FindWindowA(nullptr, "Veltro Debug"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The lock is gone once this returns and the tests read lines_ without it, so count has to
    // cover the last line still to come.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
  }

  std::optional<plat::testkit::TempNet> net_;
  std::thread viewer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(DebugPrintTest, WithoutViewerNothingHappensAndErrorsSurvive) {
  plat::SetLastError(1234);
  errno = EPIPE;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) DebugPrint(" R:0x%x\n", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(plat::GetLastError(), 1234u);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(DebugPrintTest, LineReachesViewerWithItsNul) {
  start_viewer();
  DebugPrint("%s\n", "abc");
  DebugPrint("ConsoleSend::Closing");
  ASSERT_TRUE(wait_for(2));
  // The explicit length keeps the closing NUL in the expected string: "abc\n" is 4 bytes and the
  // NUL is the fifth.
  EXPECT_EQ(lines_[0], std::string("abc\n\0", 5));
  EXPECT_EQ(lines_[1], std::string("ConsoleSend::Closing\0", 21));
}

TEST_F(DebugPrintTest, LongLineIsCutAndConcurrentLinesStayIntact) {
  start_viewer();
  DebugPrint("%s", std::string(5000, 'x').c_str());
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(lines_[0].size(), 1024u);
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) DebugPrint("thread %d line %d %s\n", t, i, std::string(40, 'a' + t).c_str());
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(wait_for(1 + kThreads * kLines));
  std::set<std::string> distinct;
  for (std::size_t i = 1; i < lines_.size(); ++i) {
    int t = -1, n = -1;
    // Rebuilding the whole line from its two parsed numbers exposes bytes mixed in from another
    // thread; the set then shows that no line came twice in place of a lost one.
    ASSERT_EQ(std::sscanf(lines_[i].c_str(), "thread %d line %d", &t, &n), 2) << lines_[i];
    EXPECT_EQ(lines_[i], "thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
                             std::string(40, static_cast<char>('a' + t)) + "\n" + std::string(1, '\0'));
    distinct.insert(lines_[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace

namespace {

TEST_F(DebugPrintTest, ViewerToolPrintsTheLines) {
  std::string out = (net_->net() / "viewer.out").string();
  // The trailing & makes the shell return at once, so the 0 checked next does not tell whether the
  // viewer itself came up; hence the wait for its window.
  std::string command = std::string("'") + DEBUGVIEW_PATH + "' --count 2 --seconds 10 > '" + out + "' &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int i = 0; i < 400 && !plat::FindWindowA(nullptr, "Veltro Debug"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(plat::FindWindowA(nullptr, "Veltro Debug"), nullptr);
  DebugPrint("first %d\n", 1);
  DebugPrint("second");
  std::string text;
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text == "first 1\nsecond\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // "second" was printed without a newline, yet one follows it here, while "first 1" has just its
  // own: the viewer ends a line where that is lacking.
  EXPECT_EQ(text, "first 1\nsecond\n");
}

}  // namespace
