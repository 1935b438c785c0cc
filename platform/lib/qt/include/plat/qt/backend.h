// The Qt back-end of the platform's user interface, for programs that have a display and a
// QApplication: message boxes become real modal boxes, and windows made with Qt get handles that
// the platform calls accept as owners. Every module that shows boxes installs it for itself.
#pragma once
#include <QWidget>

#include "plat/types.h"
#include "plat/ui.h"

namespace plat::qt {

// Answers this module's message boxes with real ones (the platform's answer hook). The box is
// still recorded on the machine's spool first. Boxes shown from other threads run on the GUI
// thread while the caller waits.
void install();

// Shows one box modally over `owner` (or the active window) and returns the IDxxx of the button
// that closed it; closing the box by its frame gives the Cancel/No/OK answer the type has.
int show_box(const ui::Box& box, QWidget* owner);

// The handle of a Qt window for the platform calls, and back (NULL for a handle that is not a
// live Qt window of this module).
HWND handle_of(QWidget* window);
QWidget* window_of(HWND handle);

}  // namespace plat::qt
