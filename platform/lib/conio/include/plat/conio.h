// Keys from the console, one at a time, without waiting for Enter. On a terminal, standard input
// is put into non-canonical mode (no line editing, no echo) for the one read and restored after
// it; Ctrl-C still interrupts. From a pipe or file the next byte is read. Standard output is
// flushed once the terminal is in that mode, so a key pressed in answer to a prompt is never
// read as part of a line.
#pragma once

namespace plat {

// The next key (0..255), or -1 when the console's input has ended (closed or unreadable).
int _getch();
// The same, and the key is echoed to standard output (Enter as a line feed).
int _getche();

}  // namespace plat
