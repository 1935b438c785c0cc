/*
 * Builds a throwaway net under /tmp, points the process environment at it and lays out its
 * machines; the destructor removes the whole tree. Apart from that, wait_child polls a child until
 * it ends or its time is up.
 */
#include "plat/testing/temp_machine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "plat/machine.h"

namespace plat::testkit {

namespace fs = std::filesystem;

TempNet::TempNet(const std::string& local, std::initializer_list<std::string> others)
    : TempNet(local, others, Options{}) {}

TempNet::TempNet(const std::string& local, std::initializer_list<std::string> others, Options options) {
  char pattern[] = "/tmp/zarvel-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  // top_ stays at the created directory even when net_ moves deeper, so that removal takes
  // everything.
  top_ = net_ = pattern;
  // mkdtemp makes the directory accessible to its owner alone.
  if (options.reachable_by_others)
    fs::permissions(net_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  if (options.deep) {
    // A Unix socket address on Linux holds 108 bytes of path, so this one component of 120 already
    // exceeds it.
    net_ /= std::string(120, 'd');
    fs::create_directories(net_);
  }
  ::setenv("ZARVEL_NET", net_.c_str(), 1);
  ::setenv("ZARVEL_MACHINE", local.c_str(), 1);
  root_ = add_machine(local);
  for (const std::string& name : others) add_machine(name);
}

TempNet::~TempNet() {
  // With an error code, remove_all reports a failed removal here rather than throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(top_, ignored);
}

fs::path TempNet::add_machine(const std::string& name) const {
  fs::path root = net_ / name;
  machine::create_layout(root);
  return root;
}

int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done;
  // The child is looked at before the clock, so one that has already ended yields its code even
  // with a zero limit.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace plat::testkit
