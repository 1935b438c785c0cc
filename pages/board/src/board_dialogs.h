// The board page's modal dialogs as real windows, each over its headless logic. The page runs
// them from its buttons through these functions, all with the page's widget as parent.
#pragma once
#include <string>

#include "board_session.h"
#include "plat/types.h"

class QWidget;

namespace cfgkpx {

// LoginKPX: 1 after a login (the session then holds the credentials and, in modem mode, the
// console handle), 0 when the user cancelled.
INT_PTR RunLoginDialog(QWidget* parent, BoardSession& session);
// StatusKPX: the board's state report; its result is of no use to the page.
void RunStatusDialog(QWidget* parent, const BoardSession& session);
// PasswordKPX: IDOK with the new password in *new_password, else IDCANCEL.
INT_PTR RunPasswordDialog(QWidget* parent, const BoardSession& session, std::string* new_password);
// ConsoleKPX and PagerKPX: the board's console and pager settings.
void RunConsoleDialog(QWidget* parent, const BoardSession& session);
void RunPagerDialog(QWidget* parent, const BoardSession& session);

}  // namespace cfgkpx
