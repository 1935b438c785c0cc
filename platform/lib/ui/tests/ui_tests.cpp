/*
 * Tests message boxes through the answer they return and the record they leave in the temporary
 * machine's spool. Ordinary boxes and hooked ones run in the test process, since they return at
 * once. A waiting box would block the runner, so it runs in a forked child: the parent watches the
 * spool for the box, closes it in one of four ways, and reads the answer from the exit code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "plat/testing/temp_machine.h"
#include "plat/ui.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

class UiTest : public ::testing::Test {
 protected:
  // The hook is shared by the whole process; left in place it would answer the boxes of later
  // tests, and this one refers to a local variable of its test.
  void TearDown() override { ui::set_answer_hook({}); }
  testkit::TempNet net_{"UIBOX"};
  // Must be declared after net_, because members are initialised in declaration order and this one
  // reads it.
  const fs::path root_ = net_.root();
};

TEST_F(UiTest, BoxIsSpooledAndAnsweredByItsDefaultButton) {
  struct Case { UINT type; int answer; };
  // The low digit of the type picks the button set and the DEFBUTTON bits an index into it:
  // YESNOCANCEL with DEFBUTTON3 takes index 2 of Yes, No, Cancel.
  const Case cases[] = {
      {MB_OK | MB_ICONERROR | MB_TOPMOST, IDOK},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_OKCANCEL | MB_DEFBUTTON3, IDOK},  // no third button: the first one
      {MB_RETRYCANCEL, IDRETRY},
  };
  // Line breaks, a tab and a trailing backslash must survive a spool that keeps one record per
  // line.
  for (const auto& c : cases) EXPECT_EQ(MessageBox(nullptr, "line one\r\n\tline two\\", "ERROR", c.type), c.answer);
  auto records = ui::read_spool(root_);
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records[0].box.caption, "ERROR");
  EXPECT_EQ(records[0].box.text, "line one\r\n\tline two\\");
  EXPECT_EQ(records[0].box.type, MB_OK | MB_ICONERROR | MB_TOPMOST);
  EXPECT_EQ(records[0].pid, ::getpid());
  // Depends on the name of the test executable; renaming it breaks this check.
  EXPECT_EQ(records[0].program, "plat_ui_tests");
}

TEST_F(UiTest, HookAnswersBoxesIncludingTheWaitingOne) {
  std::vector<std::string> seen;
  ui::set_answer_hook([&](const ui::Box& box) -> std::optional<int> {
    seen.push_back(box.caption + "|" + box.text);
    if (box.caption == "Question") return IDNO;
    return std::nullopt;
  });
  EXPECT_EQ(MessageBox(nullptr, "Apply?", "Question", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBox(nullptr, "Done", "Information", MB_OK), IDOK);
  // An installed hook keeps this call from waiting, and its answer is returned unchecked: IDNO,
  // although the box has only an OK button.
  EXPECT_EQ(ui::message_box_wait(nullptr, "Press OK", "Question", MB_OK), IDNO);
  EXPECT_EQ(seen, (std::vector<std::string>{"Question|Apply?", "Information|Done", "Question|Press OK"}));
  EXPECT_EQ(ui::read_spool(root_).size(), 3u);
}

// The waiting box in a child process: each way of closing it ends the wait.
enum class Close { Line, EndOfInput, Terminate, Interrupt };

// The 10-second deadline covers both the box appearing and its closing. The function returns void
// because the ASSERT macros need that.
void expect_wait_ends(const fs::path& root, Close how) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    // The child must drop its own copy of the write end, or its standard input would never reach
    // end of file when the parent closes the other copy.
    close(input[1]);
    int answer = ui::message_box_wait(nullptr, "Press OK to terminate process", "Service starting as process",
                                      MB_OK | MB_ICONINFORMATION);
    // _exit leaves at once, so the child neither goes back into the test runner nor runs exit
    // handlers inherited from the parent.
    _exit(answer == IDOK ? 0 : 1);
  }
  close(input[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ui::read_spool(root).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The box is recorded only after the child has subscribed to the signals, so from here on a
  // signal closes it instead of killing the child.
  ASSERT_FALSE(ui::read_spool(root).empty());
  // Still waiting for a person.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int status = 0;
  // With WNOHANG, 0 means that the child is still running.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  switch (how) {
    case Close::Line: EXPECT_EQ(write(input[1], "\n", 1), 1); break;
    // The -1 keeps the cleanup at the end from closing the descriptor a second time.
    case Close::EndOfInput: close(input[1]); input[1] = -1; break;
    case Close::Terminate: kill(child, SIGTERM); break;
    case Close::Interrupt: kill(child, SIGINT); break;
  }
  const int code = testkit::wait_child(
      child, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  if (code == -1)
    ADD_FAILURE() << "the box did not close";
  else
    EXPECT_EQ(code, 0);
  if (input[1] >= 0) close(input[1]);
}

TEST_F(UiTest, WaitingBoxClosesOnALine) { expect_wait_ends(root_, Close::Line); }
TEST_F(UiTest, WaitingBoxClosesAtEndOfInput) { expect_wait_ends(root_, Close::EndOfInput); }
TEST_F(UiTest, WaitingBoxClosesOnTerminate) { expect_wait_ends(root_, Close::Terminate); }
TEST_F(UiTest, WaitingBoxClosesOnInterrupt) { expect_wait_ends(root_, Close::Interrupt); }

}  // namespace
