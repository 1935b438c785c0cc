// Test support: a temporary net with machines laid out in it, and a bounded wait for a child
// process. Tests never touch the installed system: each gets its own ZARVEL_NET.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace plat::testkit {

// A fresh directory under /tmp, set as ZARVEL_NET, with ZARVEL_MACHINE naming the local machine
// and the layout of that machine and of every other named one created. Removed on destruction.
class TempNet {
 public:
  struct Options {
    // Others may enter the net (tests whose children drop to an unprivileged user).
    bool reachable_by_others = false;
    // The net lies deep (its machines' socket paths are longer than a socket address holds).
    bool deep = false;
  };

  explicit TempNet(const std::string& local = "LOCAL", std::initializer_list<std::string> others = {});
  TempNet(const std::string& local, std::initializer_list<std::string> others, Options options);
  ~TempNet();
  TempNet(const TempNet&) = delete;
  TempNet& operator=(const TempNet&) = delete;

  const std::filesystem::path& net() const { return net_; }
  // The local machine's root.
  const std::filesystem::path& root() const { return root_; }
  // The root of the machine `name` in this net (laid out or not).
  std::filesystem::path root(const std::string& name) const { return net_ / name; }
  // Lays out one more machine and returns its root.
  std::filesystem::path add_machine(const std::string& name) const;

 private:
  std::filesystem::path top_;  // what the destructor removes
  std::filesystem::path net_;
  std::filesystem::path root_;
};

// Waits for child `pid` at most `limit`. Returns its exit code, 128 + the signal that ended it,
// or -1 when it was still running (it is then killed and reaped).
int wait_child(pid_t pid, std::chrono::milliseconds limit);

}  // namespace plat::testkit
