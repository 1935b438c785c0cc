// A temporary machine with the board simulator serving "\\.\KPX", and the registry values that
// name the firmware images.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "NT_Reg.h"
#include "NT_SEC.h"
#include "UpdateSession.h"
#include "boardsim/board.h"
#include "plat/testing/temp_machine.h"

class BoardMachine : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "\\\\.\\KPX";

  void SetUp() override {
    net_.emplace("BOARD");
    board_.serve(net_->root());
  }
  void TearDown() override { board_.stop(); }

  // An image of `size` bytes (each byte its offset mod 251) at a fresh path.
  std::string Image(const std::string& name, std::size_t size) {
    std::filesystem::path path = net_->net() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
    return path.string();
  }
  static std::vector<std::uint8_t> Bytes(std::size_t size) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
  }
  // Names the images in the registry ("" leaves that value out).
  static void NameImages(const std::string& bios, const std::string& application) {
    NT_SEC sec;
    NT_Reg key;
    key.Create(UpdateSession::kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, sec.GetAttributes());
    if (!bios.empty()) key.SetValue(UpdateSession::kBiosValue, bios.c_str(), plat::REG_SZ, bios.size() + 1);
    if (!application.empty())
      key.SetValue(UpdateSession::kApplicationValue, application.c_str(), plat::REG_SZ, application.size() + 1);
  }
  // What the board received with this id, in order.
  std::vector<KpxMessage> Received(WORD id) {
    std::vector<KpxMessage> out;
    for (auto& r : board_.received())
      if (r.message.GetId() == id) out.push_back(r.message);
    return out;
  }

  std::optional<plat::testkit::TempNet> net_;
  boardsim::Board board_;
};
