// Message boxes without a desktop. A box is written to the local machine's spool
// (<root>/spool/messagebox, one record a line) and to standard error, and answered at once with
// its default button, or with the answer of a hook that a test installs. Only a box shown with
// ui::message_box_wait waits for a person: until standard input closes or a line is entered, or
// until SIGINT/SIGTERM.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plat/types.h"

namespace plat {

// Buttons.
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
// Icons.
inline constexpr UINT MB_ICONHAND = 0x10;
inline constexpr UINT MB_ICONERROR = MB_ICONHAND;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x40;
inline constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
// Default button and modality.
inline constexpr UINT MB_DEFBUTTON1 = 0x000;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFBUTTON3 = 0x200;
inline constexpr UINT MB_APPLMODAL = 0x0000;
inline constexpr UINT MB_SYSTEMMODAL = 0x1000;
inline constexpr UINT MB_TASKMODAL = 0x2000;
inline constexpr UINT MB_SETFOREGROUND = 0x10000;
inline constexpr UINT MB_TOPMOST = 0x40000;
// Results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows a box and returns the button that answered it (never blocks without a desktop).
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

namespace ui {

struct Box {
  std::string caption;
  std::string text;
  UINT type = 0;
  HWND owner = nullptr;  // the window the box is modal to, if any
};

// The default button of a box of this type (MB_DEFBUTTONn among its buttons).
int default_answer(UINT type);

// A hook answers boxes of this process (tests); nullopt lets the box take its default.
// An empty function removes the hook.
using AnswerHook = std::function<std::optional<int>(const Box&)>;
void set_answer_hook(AnswerHook hook);

// Shows a box that waits for a person: until standard input closes or a line is entered, or
// until SIGINT/SIGTERM reaches the process; then returns the default button. A hook answers it
// at once instead.
int message_box_wait(HWND owner, const char* text, const char* caption, UINT type);

// One record of a machine's spool file.
struct SpoolRecord {
  std::string time;     // UTC, ISO 8601
  long pid = 0;
  std::string program;  // the showing program's file name
  Box box;
};

// The spool file of the machine at `machine_root`.
std::filesystem::path spool_path(const std::filesystem::path& machine_root);
// Every box recorded on the machine, oldest first.
std::vector<SpoolRecord> read_spool(const std::filesystem::path& machine_root);

}  // namespace ui
}  // namespace plat
