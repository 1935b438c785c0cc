// A temporary machine of its own for each test: a fresh net directory as ZARVEL_NET. Others may
// enter it, since the access tests run a peer as an ordinary user.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "plat/testing/temp_machine.h"

class TestMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace("NTOBJ", std::initializer_list<std::string>{}, plat::testkit::TempNet::Options{true});
  }
  void TearDown() override { net_.reset(); }
  std::filesystem::path root() const { return net_->root(); }

 private:
  std::optional<plat::testkit::TempNet> net_;
};
