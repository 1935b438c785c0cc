/*
 * Exercises the packing and unpacking of console message fields and the pool that hands out packet
 * buffers. The packing tests compare raw message bytes with hand-written ones, then feed
 * hand-built messages back through the unpacker, including lengths at and beyond the limits. The
 * pool tests go through static calls on state shared by the whole process, so they compare counts
 * with a baseline read inside the test instead of fixed numbers. For the same reason each pool
 * test hands back the buffers it took before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kpxutil.h"

namespace {

std::vector<BYTE> bytes_of(const void* p, std::size_t n) {
  auto* b = static_cast<const BYTE*>(p);
  return {b, b + n};
}

// The 4 covers the type and length words ahead of the body, so a body length of 17 yields 21
// bytes. Only valid once length has been set.
std::vector<BYTE> message_bytes(const ConsoleMessage& m) { return bytes_of(&m, 4 + m.length); }

// ---------------------------------------------------------------------------------------------
// Packing

TEST(ConsoleMessagePacking, LoginBodyIsTwoCountedTexts) {
  ConsoleMessage m;
  // Each text costs a two-byte count plus its characters without a NUL: (2 + 5) + (2 + 8) = 17.
  // The return value is the body length and leaves out the four header bytes.
  ASSERT_EQ(PackMessage(&m, CONSOLE_MSG_LOGIN, "s s", "admin", "password"), 17);
  std::vector<BYTE> expected = {31, 0, 17, 0, 5, 0, 'a', 'd', 'm', 'i', 'n', 8, 0,
                                'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  EXPECT_EQ(message_bytes(m), expected);
}

TEST(ConsoleMessagePacking, CommandTextsLengthPrefixIsTheBodyLength) {
  ConsoleMessage m;
  m.type = CONSOLE_MSG_COMMAND;
  WORD counter = 0;
  // Packing starts at the length field, not the body, so the count written for the text doubles as
  // the message length. The counter includes that prefix (2 + 6 = 8), while the length field
  // itself holds 6.
  auto* at = reinterpret_cast<BYTE*>(&m.length);
  BYTE* after = PackFields(at, reinterpret_cast<BYTE*>(&m) + sizeof m, &counter, "s", "logout");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(counter, 8);
  EXPECT_EQ(bytes_of(&m, 10), (std::vector<BYTE>{19, 0, 6, 0, 'l', 'o', 'g', 'o', 'u', 't'}));
  EXPECT_EQ(after, reinterpret_cast<BYTE*>(&m) + 10);
}

TEST(ConsoleMessagePacking, LetterWidthsCaseAndUnknownLetters) {
  float f = 1.5f;
  BYTE f_bytes[4];
  std::memcpy(f_bytes, &f, 4);
  struct Case {
    const char* format;
    std::vector<BYTE> expected;
    int (*pack)(ConsoleMessage*, const char*, const float*);
  };
  // Oversized values show the truncation: 0x1AB as a byte leaves 0xAB, and 0x12345 as a word
  // leaves 0x2345, stored low byte first. The float goes in by pointer. The body is 1 + 4 + 4 + 2
  // = 11 bytes.
  auto cdfw = [](ConsoleMessage* m, const char* fmt, const float* pf) {
    return PackMessage(m, 45, fmt, 0x1AB, 0x01020304u, pf, 0x12345);
  };
  // Neither lambda captures anything, so both convert to the plain function pointer in Case
  // although they pack different arguments.
  auto xs = [](ConsoleMessage* m, const char* fmt, const float*) { return PackMessage(m, 45, fmt, 77, "hi"); };
  std::vector<BYTE> all = {0xAB, 4, 3, 2, 1, f_bytes[0], f_bytes[1], f_bytes[2], f_bytes[3], 0x45, 0x23};
  Case cases[] = {
      {"cdfw", all, cdfw},
      {"C D F W", all, cdfw},
      {"x s", {2, 0, 'h', 'i'}, xs},  // x takes 77 and writes nothing
      {"Q S", {2, 0, 'h', 'i'}, xs},
  };
  for (const Case& c : cases) {
    ConsoleMessage m;
    int n = c.pack(&m, c.format, &f);
    // Must be fatal: a failed pack returns -1, which would become a huge size in the bytes_of call
    // below.
    ASSERT_EQ(n, static_cast<int>(c.expected.size())) << c.format;
    EXPECT_EQ(bytes_of(m.body, n), c.expected) << c.format;
  }
}

TEST(ConsoleMessagePacking, UnpacksStatusAndText) {
  ConsoleMessage m{13, 7, {0, 0, 3, 0, 'a', 'b', 'c'}};
  WORD status = 99;
  char text[1000];
  const BYTE* after = UnpackFields(m.body, MessageBodyEnd(&m), "W S", &status, text);
  // The cursor ends past the status word, the count and three characters: 2 + 2 + 3 = 7.
  ASSERT_EQ(after, m.body + 7);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(text, "abc");

  // An unknown letter takes its destination and reads nothing.
  DWORD unused = 5;
  // Put back to a non-zero value so that the zero expected below can only come from the second
  // unpack.
  status = 99;
  ASSERT_NE(UnpackFields(m.body, MessageBodyEnd(&m), "z w s", &unused, &status, text), nullptr);
  EXPECT_EQ(unused, 5u);
  EXPECT_EQ(status, 0);
}

TEST(ConsoleMessagePacking, HostileAndOversizeLengthsNeverCopyPast) {
  // A text length running past the message is refused.
  ConsoleMessage m{13, 8, {0, 0, 0xE8, 0x03, 'a', 'b', 'c', 'd'}};  // claims 1000 text bytes
  WORD status;
  char text[1000];
  EXPECT_EQ(UnpackFields(m.body, MessageBodyEnd(&m), "w s", &status, text), nullptr);

  // A body length beyond the buffer is bounded by it.
  m.length = 0xFFFF;
  // Unbounded, the end would lie 65535 bytes past the start of the body.
  EXPECT_EQ(MessageBodyEnd(&m), m.body + sizeof m.body);

  // A text longer than its destination is cut to fit with its NUL, and skipped whole.
  ConsoleMessage c{13, 10, {0, 0, 4, 0, 'w', 'x', 'y', 'z', 7, 0}};
  char small[3] = {'#', '#', '#'};
  WORD after_text = 0;
  ASSERT_NE(UnpackFields(c.body, MessageBodyEnd(&c), "w s w", &status, small, &after_text), nullptr);
  EXPECT_STREQ(small, "wx");
  EXPECT_EQ(after_text, 7);
  char tiny[8];
  // TextOut carries the capacity along with the pointer; a capacity of 1 leaves room for the NUL
  // alone.
  EXPECT_NE(UnpackFields(c.body, MessageBodyEnd(&c), "w s", &status, TextOut{tiny, 1}), nullptr);
  EXPECT_STREQ(tiny, "");

  // A destination of the wrong kind (or a bare pointer for a text) is refused, not guessed.
  char* bare = text;
  EXPECT_EQ(UnpackFields(c.body, MessageBodyEnd(&c), "w s", &status, bare), nullptr);
  // The format asks for a "d" but the destination is a WORD, so the kinds differ.
  EXPECT_EQ(UnpackFields(c.body, MessageBodyEnd(&c), "d", &status), nullptr);
  EXPECT_EQ(UnpackFields(c.body, MessageBodyEnd(&c), "w s", &status), nullptr);  // missing argument

  // A caller's text that does not fit the 1000 body bytes is refused.
  std::string long_user(996, 'u');
  ConsoleMessage login;
  // One character count too far: (2 + 996) + (2 + 2) = 1002. With 994 characters below, the total
  // is exactly 1000 and is accepted. A refused pack leaves length at 0.
  EXPECT_EQ(PackMessage(&login, CONSOLE_MSG_LOGIN, "s s", long_user.c_str(), "pw"), -1);
  EXPECT_EQ(login.length, 0);
  EXPECT_EQ(PackMessage(&login, CONSOLE_MSG_LOGIN, "s s", std::string(994, 'u').c_str(), "pw"), 1000);
  std::string line(1001, 'c');
  WORD counter = 0;
  auto* base = reinterpret_cast<BYTE*>(&login);
  // Starting at the length field leaves 1002 bytes: the prefix plus a full body. A 1001-character
  // text needs 1003 and is refused with the counter untouched; skipping its first character makes
  // it fit exactly.
  EXPECT_EQ(PackFields(base + 2, base + sizeof login, &counter, "s", line.c_str()), nullptr);
  EXPECT_EQ(counter, 0);
  EXPECT_NE(PackFields(base + 2, base + sizeof login, &counter, "s", line.c_str() + 1), nullptr);
  EXPECT_EQ(counter, 1002);
  EXPECT_EQ(login.length, 1000);
}

// ---------------------------------------------------------------------------------------------
// Pool

TEST(PacketBufferPool, ReusesTheLastFreedBufferReset) {
  int created = PacketBufferPool::CreatedCount();
  int in_use = PacketBufferPool::InUseCount();
  PacketBuffer* a = PacketBufferPool::Allocate();
  ASSERT_NE(a, nullptr);
  PacketBuffer* b = PacketBufferPool::Allocate();
  // Dirties the buffer with data and an event handle, so the checks after reallocation prove that
  // the pool cleared them. The handle is just a non-null value and is never waited on here.
  a->Append("abc", 3);
  a->SetCompletionEvent(reinterpret_cast<HANDLE>(0x40));
  PacketBufferPool::Free(b, __FILE__, __LINE__);
  PacketBufferPool::Free(a, __FILE__, __LINE__);
  EXPECT_EQ(PacketBufferPool::InUseCount(), in_use);

  PacketBuffer* again = PacketBufferPool::Allocate();
  EXPECT_EQ(again, a);  // most recently freed first
  EXPECT_EQ(again->Length(), 0u);
  EXPECT_EQ(again->ReadPosition(), again->Data());
  EXPECT_EQ(again->WritePosition(), again->Data());
  EXPECT_EQ(again->Valid(), 1u);
  EXPECT_EQ(again->AutoFree(), 1u);
  EXPECT_EQ(again->CompletionEvent(), nullptr);
  EXPECT_EQ(again->Next(), nullptr);
  EXPECT_EQ(PacketBufferPool::Allocate(), b);
  // An upper bound, not an equality, because earlier tests may have left free buffers that the
  // pool reuses without creating any.
  EXPECT_LE(PacketBufferPool::CreatedCount(), created + 2);
  PacketBufferPool::Free(again, __FILE__, __LINE__);
  PacketBufferPool::Free(b, __FILE__, __LINE__);
}

TEST(PacketBufferPool, AppendBoundaries) {
  PacketBuffer* p = PacketBufferPool::Allocate();
  std::vector<BYTE> block(4090, 0x11);
  ASSERT_TRUE(p->Append(block.data(), 4090));
  // Append must stay below 4096: 4090 + 6 is refused, 4090 + 5 = 4095 passes. AppendByte may still
  // take the last slot, and fails only once the length is 4096.
  EXPECT_FALSE(p->Append(block.data(), 6));  // would fill the buffer exactly
  EXPECT_EQ(p->Length(), 4090u);
  EXPECT_TRUE(p->Append(block.data(), 5));
  EXPECT_TRUE(p->AppendByte(0x22));
  EXPECT_EQ(p->Length(), 4096u);
  EXPECT_FALSE(p->AppendByte(0x33));
  EXPECT_EQ(p->Data()[4095], 0x22);
  EXPECT_EQ(p->WritePosition(), p->Data() + 4096);
  p->Reset();

  p->AppendByte(1);
  // Removing more than the buffer holds fails and leaves the length alone.
  EXPECT_FALSE(p->Unappend(2));
  EXPECT_EQ(p->Length(), 1u);
  p->Reset();
  p->Append(block.data(), 14);
  EXPECT_TRUE(p->Unappend(2));
  EXPECT_EQ(p->Length(), 12u);
  EXPECT_EQ(p->WritePosition(), p->Data() + 12);
  PacketBufferPool::Free(p, __FILE__, __LINE__);
}

TEST(PacketBufferPool, DoubleFreeIsReportedOnceAndTheBufferHandedOutOnce) {
  PacketBuffer* a = PacketBufferPool::Allocate();
  PacketBufferPool::Free(a, "kpxproto", 10);
  // Read after the valid free, so the second free must change neither count.
  int created = PacketBufferPool::CreatedCount();
  int in_use = PacketBufferPool::InUseCount();
  testing::internal::CaptureStdout();
  PacketBufferPool::Free(a, "kpxproto", 11);
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 makes this a starts-with test.
  EXPECT_EQ(out.rfind("Free-freeing an invalid buffer: ", 0), 0u) << out;
  EXPECT_NE(out.find("in (kpxproto) line 11\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(PacketBufferPool::CreatedCount(), created);
  EXPECT_EQ(PacketBufferPool::InUseCount(), in_use);

  // Had the second free linked the buffer into the pool again, both calls would return the same
  // pointer and two owners would share it.
  PacketBuffer* first = PacketBufferPool::Allocate();
  PacketBuffer* second = PacketBufferPool::Allocate();
  EXPECT_EQ(first, a);
  EXPECT_NE(second, a);
  PacketBufferPool::Free(first, __FILE__, __LINE__);
  PacketBufferPool::Free(second, __FILE__, __LINE__);
}

TEST(PacketBufferPool, FreeChainAndThreads) {
  PacketBuffer* empty = nullptr;
  // A chain with a null head is accepted and frees nothing.
  PacketBufferPool::FreeChain(&empty);
  int base = PacketBufferPool::InUseCount();

  PacketBuffer* head = PacketBufferPool::Allocate();
  PacketBuffer* second = PacketBufferPool::Allocate();
  PacketBuffer* third = PacketBufferPool::Allocate();
  head->SetNext(second);
  second->SetNext(third);
  EXPECT_EQ(PacketBufferPool::InUseCount(), base + 3);
  PacketBufferPool::FreeChain(&head);
  // The caller's head pointer is cleared, so it can't be used to reach the freed buffers.
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(PacketBufferPool::InUseCount(), base);

  // Eight threads each hold at most two buffers at a time, over 2000 rounds. A lost update in the
  // pool's bookkeeping would leave the in-use count off its baseline.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        PacketBuffer* x = PacketBufferPool::Allocate();
        PacketBuffer* y = PacketBufferPool::Allocate();
        x->AppendByte(1);
        PacketBufferPool::Free(y, __FILE__, __LINE__);
        PacketBufferPool::Free(x, __FILE__, __LINE__);
      }
    });
  }
  // All threads must finish before the count is read, since a running one may still hold buffers.
  for (auto& t : threads) t.join();
  EXPECT_EQ(PacketBufferPool::InUseCount(), base);
}

}  // namespace
