// A child program for the process tests:
//   process_peer exit N                  ends with exit code N
//   process_peer hang                    waits until it is killed
//   process_peer report FILE FD ARGS...  writes to FILE one line per ARG, then "cwd=", "env=" (the
//                                        variable PROCESS_PEER_VALUE), "fd=" (whether descriptor FD
//                                        is open), "stdin=" and "stdout=" (what they refer to) and
//                                        "session=" (1 when it leads a session of its own)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "hang")
    for (;;) pause();
  if (mode != "report" || argc < 4) return 2;
  std::ofstream out(argv[2]);
  for (int i = 4; i < argc; ++i) out << argv[i] << "\n";
  std::error_code ec;
  const char* value = std::getenv("PROCESS_PEER_VALUE");
  out << "cwd=" << std::filesystem::current_path(ec).string() << "\n";
  out << "env=" << (value ? value : "(none)") << "\n";
  out << "fd=" << (fcntl(std::atoi(argv[3]), F_GETFD) == -1 ? "closed" : "open") << "\n";
  out << "stdin=" << std::filesystem::read_symlink("/proc/self/fd/0", ec).string() << "\n";
  out << "stdout=" << std::filesystem::read_symlink("/proc/self/fd/1", ec).string() << "\n";
  out << "session=" << (getsid(0) == getpid() ? 1 : 0) << "\n";
  return out ? 0 : 3;
}
