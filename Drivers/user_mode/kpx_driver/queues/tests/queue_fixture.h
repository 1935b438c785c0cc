// Each test on a fresh temporary machine, so its named queues, mutexes and events are its own;
// and records that carry a short text.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "KpxMessage.h"
#include "plat/testing/temp_machine.h"

class QueueMachine : public ::testing::Test {
 protected:
  void SetUp() override { net_.emplace("QUEUES"); }
  void TearDown() override { net_.reset(); }

 private:
  std::optional<plat::testkit::TempNet> net_;
};

inline KpxMessage Record(WORD id, const std::string& text = {}) {
  KpxMessage m(id);
  std::memcpy(m.Payload(0), text.data(), text.size());
  m.SetLength(static_cast<WORD>(text.size()));
  return m;
}

inline std::string Text(const KpxMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.Payload(0)), m.UsedLength());
}
