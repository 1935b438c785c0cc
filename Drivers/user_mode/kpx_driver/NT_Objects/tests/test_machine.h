// A temporary machine of its own for each test: a fresh net directory as ZARVEL_NET.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "plat/machine.h"

class TestMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    net_ = std::filesystem::temp_directory_path() /
           ("ntobj-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(net_);
    ::setenv("ZARVEL_NET", net_.c_str(), 1);
    ::setenv("ZARVEL_MACHINE", "NTOBJ", 1);
    plat::machine::create_layout(net_ / "NTOBJ");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(net_, ignored);
  }
  std::filesystem::path root() const { return net_ / "NTOBJ"; }

  std::filesystem::path net_;
};
