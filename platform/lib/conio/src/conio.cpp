#include "plat/conio.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace plat {
namespace {

int read_key() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // The prompt shows only now, so a key pressed in answer to it finds the terminal ready.
  std::fflush(stdout);
  unsigned char key = 0;
  ssize_t n;
  do n = ::read(STDIN_FILENO, &key, 1);
  while (n < 0 && errno == EINTR);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return n == 1 ? key : -1;
}

}  // namespace

int _getch() { return read_key(); }

int _getche() {
  int key = read_key();
  if (key >= 0) {
    std::putchar(key == '\r' ? '\n' : key);
    std::fflush(stdout);
  }
  return key;
}

}  // namespace plat
