// VltZrvSr end to end: the program runs on a temporary machine with fixture plug-ins, and the
// tests talk to it the way its clients and the service manager do.
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "msglib/zrvobject.h"
#include "plat/pipes.h"
#include "plat/scm.h"
#include "plat/testing/service_harness.h"

using namespace plat;
using namespace svctest;

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\VLT_ZRV";

// A service in process mode whose plug-ins have all been through the loader.
class ProcessModeTest : public ::testing::Test {
 protected:
  void run(const std::vector<std::string>& boxes_expected_before_ready = {}) {
    machine_.start_process({"process"});
    ASSERT_TRUE(wait_for([&] { return machine_.has_box("Service starting as process: Press OK to terminate process"); }));
    for (const auto& box : boxes_expected_before_ready) ASSERT_TRUE(wait_for([&] { return machine_.has_box(box); })) << box;
    ASSERT_TRUE(wait_for([&] { return WaitNamedPipe(kPipe, 100); }));
    ASSERT_TRUE(wait_for([&] { return tcp_listening(machine_.port()); }));
  }
  Machine machine_;
};

TEST_F(ProcessModeTest, LoaderTableShowsEachFailureAndKeepsTheGoodPlugins) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  machine_.add_plugin(FIXTURE_HWX_NO_OPEN, "b.HWX");
  machine_.add_plugin(FIXTURE_HWX, "c.HWX", "mask=0\n");
  machine_.add_file("d.hwx", "not a library\n");
  machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
  machine_.add_plugin(FIXTURE_EVX, "f.EVX", "mask=0\n");
  run({"ERROR: An error has occured while loading library .\\f.EVX Error Code = 87"});
  const std::vector<std::string> expected = {
      "Service starting as process: Press OK to terminate process",
      "ERROR: An error has occured while loading library .\\b.HWX Error Code = 127",
      "ERROR: An error has occured while loading library .\\c.HWX Error Code = 6",
      "ERROR: Unable to load library .\\d.hwx  Error Code = 193",
      "ERROR: An error has occured while loading library .\\d.hwx Error Code = 193",
      "ERROR: An error has occured while loading library .\\f.EVX Error Code = 87",
  };
  auto boxes = machine_.boxes();
  // The process box and the loader's boxes come from two threads: compare as sets.
  std::sort(boxes.begin(), boxes.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(boxes, sorted);

  ZrvObject client;
  ASSERT_TRUE(client.OpenPipe(kPipe));
  EXPECT_EQ(transact(client, 1000, 0).message.argument, 8u);
  client.Close();
  EXPECT_EQ(machine_.stop_process(), 0);
  EXPECT_FALSE(machine_.has_event(0xC0000044));
  EXPECT_FALSE(machine_.has_event(0xC0000045));
  ASSERT_FALSE(machine_.events().empty());
  EXPECT_EQ(machine_.events().front().event_id, 0x40000001u);
}

TEST_F(ProcessModeTest, NoPluginsOfAKind) {
  run({"ERROR: Unable to load Hardware Dll's", "ERROR: Unable to load Event Dll's"});
  EXPECT_TRUE(wait_for([&] { return machine_.has_event(0xC0000044) && machine_.has_event(0xC0000045); }));
}

TEST_F(ProcessModeTest, WithoutEventPluginsRequestsStillReachTheHardware) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\nevents=ok:30:4\n");
  run({"ERROR: Unable to load Event Dll's"});
  EXPECT_TRUE(wait_for([&] { return machine_.has_event(0xC0000045); }));
  ZrvObject client;
  ASSERT_TRUE(client.OpenPipe(kPipe));
  EXPECT_EQ(transact(client, 1004, 8).message.argument, 0u);
  EXPECT_EQ(transact(client, 1002, 1, "abc").payload(), "abc");
}

TEST_F(ProcessModeTest, EventsGoToTheFirstEventPluginOfTheType) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\nevents=ok:30:8,big:31:4096,busy,fail,throw,ok:32:3\n");
  machine_.add_plugin(FIXTURE_HWX, "b.HWX", "mask=2\nevents=ok:33:1\n");
  machine_.add_plugin(FIXTURE_EVX, "e1.EVX", "mask=9\n");
  machine_.add_plugin(FIXTURE_EVX, "e2.EVX", "mask=8\n");
  run();
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e1.EVX").size() >= 4; }));
  // 4096 bytes of i & 0xFF sum to 16 * 32640.
  EXPECT_EQ(machine_.plugin_log("e1.EVX"),
            (std::vector<std::string>{"init", "event 30 8 28", "event 31 4096 522240", "event 32 3 3"}));
  EXPECT_EQ(machine_.plugin_log("e2.EVX"), (std::vector<std::string>{"init"}));
  ASSERT_TRUE(wait_for([&] { return machine_.has_event(0xC0000047) && machine_.has_event(0xC0000048); }));
  for (const auto& e : machine_.events()) {
    if (e.event_id == 0xC0000047) {
      EXPECT_EQ(e.strings, (std::vector<std::string>{"8"}));
    }
    if (e.event_id == 0xC0000048) {
      EXPECT_EQ(e.strings, (std::vector<std::string>{"33", "2"}));
    }
  }
}

// The request table, over the pipe and over TCP.
class RequestTest : public ProcessModeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
    machine_.add_plugin(FIXTURE_HWX, "b.HWX", "mask=16\nopen=null\n");
    machine_.add_plugin(FIXTURE_HWX, "c.HWX", "mask=32\nopen=throw\n");
    machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
    run();
    ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() == 1; }));
  }
  bool open(ZrvObject& client) {
    return GetParam() ? client.OpenSocket("127.0.0.1", machine_.port()) : client.OpenPipe(kPipe);
  }
};

TEST_P(RequestTest, EveryRequestCode) {
  ZrvObject client;
  ASSERT_TRUE(open(client));
  struct Case {
    DWORD code, argument;
    std::string in;
    DWORD reply_code, reply_argument, reply_length;
  };
  const Case cases[] = {
      {1000, 0, "", 0, 8 | 16 | 32, 0},
      {1002, 1, "x", 0, ERROR_INVALID_HANDLE, 0},  // no plug-in chosen yet
      {1003, 1, "", 0, ERROR_INVALID_HANDLE, 0},
      {1004, 2, "", 0, 2, 0},                      // nobody serves type 2
      {1004, 8, "", 0, 0, 0},
      {1002, 1, "echo", 0, 0, 4},
      {1002, 2, "", 0, 0, 4096},                   // re-allocated on 234
      {1002, 3, "", 234, 0, 0},                    // a final 234 is not a success
      {1002, 9, "", 31, 0, 0},
      {1003, 1, "", 0, 0, 6},
      {999, 0, "", 0, 22, 0},
  };
  for (const auto& c : cases) {
    Reply r = transact(client, c.code, c.argument, c.in);
    ASSERT_EQ(r.error, 0u) << c.code;
    EXPECT_EQ(r.message.code, c.reply_code) << c.code << "/" << c.argument;
    EXPECT_EQ(r.message.argument, c.reply_argument) << c.code << "/" << c.argument;
    EXPECT_EQ(r.message.length, c.reply_length) << c.code << "/" << c.argument;
  }
  // A faulting device control and status: 1064, with their events.
  EXPECT_EQ(transact(client, 1002, 4).message.argument, 1064u);
  EXPECT_EQ(transact(client, 1003, 2).message.argument, 1064u);
  // 1001 reaches the event plug-in and is not answered: the next reply is the next request's.
  std::string data(8, '\1');
  ASSERT_EQ(client.SendMessage(data.data(), 8, 1001, 30u << 16 | 8u, 0), 0u);
  EXPECT_EQ(transact(client, 1000, 0).message.argument, 8u | 16u | 32u);
  EXPECT_EQ(machine_.plugin_log("e.EVX").back(), "event 30 8 8");
  // Opens that fail in the plug-in.
  EXPECT_EQ(transact(client, 1004, 16).message.argument, 6u);
  EXPECT_EQ(transact(client, 1004, 32).message.argument, 1u);
  client.Close();
  EXPECT_TRUE(wait_for([&] { return machine_.has_event(0xC0000041) && machine_.has_event(0xC0000042) &&
                                    machine_.has_event(0xC0000046); }));
  // The one handle opened was closed once, when the next 1004 replaced it; never a NULL one.
  auto log = machine_.plugin_log("a.HWX");
  EXPECT_EQ(std::count(log.begin(), log.end(), "open 256"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "close 256"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "close 0"), 0);
  EXPECT_EQ(machine_.plugin_log("b.HWX"), (std::vector<std::string>{"init", "open 0"}));
}

TEST_P(RequestTest, ConnectionClosesItsHandleWhenTheClientLeaves) {
  {
    ZrvObject quiet;  // connects and leaves: no plug-in call
    ASSERT_TRUE(open(quiet));
    quiet.Close();
  }
  ZrvObject client;
  ASSERT_TRUE(open(client));
  EXPECT_EQ(transact(client, 1004, 8).message.argument, 0u);
  EXPECT_EQ(transact(client, 1002, 1, "a").payload(), "a");
  EXPECT_EQ(transact(client, 1002, 1, "b").payload(), "b");
  client.Close();
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("a.HWX").back() == "close 256"; }));
  EXPECT_EQ(machine_.plugin_log("a.HWX"),
            (std::vector<std::string>{"init", "open 256", "ioctl 256 1 size 512", "ioctl 256 1 size 512", "close 256"}));
}

INSTANTIATE_TEST_SUITE_P(PipeAndTcp, RequestTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

TEST_F(ProcessModeTest, TcpClientsOnlyFromAllowedAddresses) {
  const char allowed[] = "127.0.0.2\0";
  set_value("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service", "TcpAllowedClients", REG_MULTI_SZ, allowed, sizeof allowed);
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  run();
  // Raw clients, so the source address can be chosen.
  auto request_from = [&](const char* source) -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(machine_.port());
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -2;
    }
    unsigned char header[20] = {0, 0, 0, 0, 0x02, 0xA1, 0, 0, 0, 0, 0x03, 0xE8};  // 1000
    ::send(fd, header, sizeof header, MSG_NOSIGNAL);
    unsigned char reply[20];
    ssize_t got = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
    ::close(fd);
    return got == 20 ? reply[15] : -1;
  };
  EXPECT_EQ(request_from("127.0.0.1"), -1);  // refused: the connection closes unanswered
  EXPECT_EQ(request_from("127.0.0.2"), 8);
}

// A connection gives its plug-in handle back however it ends: replaced by a 1004 that finds no
// plug-in, the reply to its open not delivered, or a fault in serving a request (answered with
// 1064, which reaches the client before the connection closes).
TEST_F(ProcessModeTest, EveryWayAConnectionEndsClosesItsHandle) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  machine_.add_plugin(FIXTURE_HWX, "b.HWX", "mask=16\nopen=slow\n");
  machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\nthrow=66\n");
  run();
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() == 1; }));
  {
    ZrvObject client;
    ASSERT_TRUE(client.OpenPipe(kPipe));
    EXPECT_EQ(transact(client, 1004, 8).message.argument, 0u);
    EXPECT_EQ(transact(client, 1004, 2).message.argument, 2u);
    EXPECT_EQ(machine_.plugin_log("a.HWX"), (std::vector<std::string>{"init", "open 256", "close 256"}));

    EXPECT_EQ(transact(client, 1004, 8).message.argument, 0u);
    Reply fault = transact(client, 1001, 66u << 16 | 8u);
    ASSERT_EQ(fault.error, 0u);
    EXPECT_EQ(fault.message.argument, 1064u);
    EXPECT_NE(transact(client, 1000, 0).error, 0u);  // the service closed the connection
    EXPECT_TRUE(wait_for([&] { return machine_.plugin_log("a.HWX").back() == "close 257"; }));
    EXPECT_TRUE(wait_for([&] { return machine_.has_event(0xC0000043); }));
  }
  {
    ZrvObject client;  // asks for a handle and leaves before the answer
    ASSERT_TRUE(client.OpenPipe(kPipe));
    ASSERT_EQ(client.SendMessage(nullptr, 0, 1004, 16, 0), 0u);
    client.Close();
  }
  EXPECT_TRUE(wait_for([&] { return machine_.plugin_log("b.HWX").size() == 3; }));
  EXPECT_EQ(machine_.plugin_log("b.HWX"), (std::vector<std::string>{"init", "open 256", "close 256"}));
}

// A thread ended inside a plug-in call ends: it is no plug-in fault. The event thread stops
// fetching; the connection thread closes its connection and gives its handle back on the way out.
TEST_F(ProcessModeTest, AThreadEndedInsideAPluginCallEnds) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\nevents=exit,ok:30:4\n");
  machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
  run();
  auto logged = [&](const std::string& line) {
    auto log = machine_.plugin_log("a.HWX");
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  ASSERT_TRUE(wait_for([&] { return logged("thread ended"); }));

  ZrvObject client;
  ASSERT_TRUE(client.OpenPipe(kPipe));
  EXPECT_EQ(transact(client, 1004, 8).message.argument, 0u);
  EXPECT_NE(transact(client, 1002, 5).error, 0u);  // no 1064: the connection is gone
  EXPECT_TRUE(wait_for([&] { return logged("close 256"); }));

  EXPECT_FALSE(logged("event 30 4 buffer 512"));
  EXPECT_EQ(machine_.plugin_log("e.EVX"), (std::vector<std::string>{"init"}));
  EXPECT_FALSE(machine_.has_event(0xC0000047));
  EXPECT_FALSE(machine_.has_event(0xC0000041));
}

// A raw TCP client of the service on loopback, as any local user can make one: sends its requests
// at once, then reads the reply to the open (1004). 10: opened; 11: closed unanswered.
struct RawRequest {
  DWORD code, argument;
  std::string payload;
};
int open_over_loopback(WORD port, const std::vector<RawRequest>& requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 12;
  for (const auto& r : requests) {
    DWORD header[5] = {htonl(static_cast<DWORD>(r.payload.size())), htonl(673u << 16), htonl(r.code), htonl(r.argument), 0};
    ::send(fd, header, sizeof header, MSG_NOSIGNAL);
    ::send(fd, r.payload.data(), r.payload.size(), MSG_NOSIGNAL);
  }
  unsigned char reply[20];
  ssize_t got = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
  ::close(fd);
  if (got != 20) return 11;
  return reply[15] == 0 ? 10 : 13;
}

// A client on this host is known by the owner of its socket: another user's requests over
// loopback are refused as that user's opens of the pipe are, a posted event (1001, which may
// shut the machine down) and device controls (1002) alike. Root's are served.
TEST_F(ProcessModeTest, LoopbackClientsOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a client as another user";
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
  run();
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() == 1; }));
  auto requests_as = [&](uid_t uid, DWORD event) {
    std::vector<RawRequest> requests = {{1001, event << 16 | 8u, std::string(8, '\1')}, {1004, 8, ""}, {1002, 1, "x"}};
    pid_t child = ::fork();
    if (child == 0) {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(100);
      _exit(open_over_loopback(machine_.port(), requests));
    }
    return plat::testkit::wait_child(child, std::chrono::seconds(20));
  };
  EXPECT_EQ(requests_as(65534, 40), 11);
  EXPECT_EQ(machine_.plugin_log("e.EVX"), (std::vector<std::string>{"init"}));
  EXPECT_EQ(machine_.plugin_log("a.HWX"), (std::vector<std::string>{"init"}));
  EXPECT_EQ(requests_as(0, 41), 10);
  EXPECT_TRUE(wait_for([&] { return machine_.plugin_log("a.HWX").size() >= 3; }));
  EXPECT_EQ(machine_.plugin_log("a.HWX")[2], "ioctl 256 1 size 512");
  EXPECT_EQ(machine_.plugin_log("e.EVX").back(), "event 41 8 8");
}

// A TCP client that stays silent past the idle time-out (900 s by default; the service's clock
// runs 1000 times fast here) is closed; one that keeps asking is served throughout.
TEST_F(ProcessModeTest, SilentTcpClientsAreClosedAfterTheIdleTimeOut) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  setenv("ZARVEL_CLOCK_SCALE", "1000", 1);
  run();
  unsetenv("ZARVEL_CLOCK_SCALE");
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(machine_.port());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto connected = std::chrono::steady_clock::now();
  ZrvObject busy;
  ASSERT_TRUE(busy.OpenSocket("127.0.0.1", machine_.port()));
  bool closed = false;
  int answered = 0;
  while (!closed && std::chrono::steady_clock::now() - connected < std::chrono::seconds(20)) {
    Reply r = transact(busy, 1000, 0);
    ASSERT_EQ(r.error, 0u) << "after " << answered << " replies";
    ++answered;
    pollfd ready{silent, POLLIN, 0};
    char byte;
    closed = ::poll(&ready, 1, 10) == 1 && ::recv(silent, &byte, 1, 0) <= 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(900));
  EXPECT_EQ(transact(busy, 1000, 0).message.argument, 8u);
  ::close(silent);
}

// A client that queues requests and leaves: the service stops at the first reply it cannot
// deliver instead of running the rest for nobody.
TEST_F(ProcessModeTest, ADepartedClientsQueuedRequestsAreNotRun) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\nopen=slow\n");
  run();
  constexpr int kQueued = 50;
  {
    ZrvObject client;
    ASSERT_TRUE(client.OpenSocket("127.0.0.1", machine_.port()));
    // Admitted while its socket was open; the plug-ins load beside the listeners, so the mask
    // may be empty at first.
    ASSERT_TRUE(wait_for([&] { return transact(client, 1000, 0).message.argument == 8u; }));
    ASSERT_EQ(client.SendMessage(nullptr, 0, 1004, 8, 0), 0u);  // answered a third of a second later
    for (int i = 0; i < kQueued; ++i) ASSERT_EQ(client.SendMessage("x", 1, 1002, 1, 0), 0u);
    client.Close();
  }
  // The connection's handle is closed when its loop ends.
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("a.HWX").back() == "close 256"; }));
  auto log = machine_.plugin_log("a.HWX");
  auto run_requests = std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("ioctl", 0) == 0; });
  // The reply to the open may still be sent into the closed connection; the next one fails.
  EXPECT_LE(run_requests, 2) << "of " << kQueued;
}

// A listener whose server returns is run again after a pause, ten times in all, each end
// logged; then the service runs on without it.
TEST_F(ProcessModeTest, TcpListenerEndsAfterTenRuns) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);  // takes the port, so every run fails to bind
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(machine_.port());
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  constexpr double kScale = 20;  // the service's clock: its pauses between runs pass quickly
  setenv("ZARVEL_CLOCK_SCALE", "20", 1);
  machine_.start_process({"process"});
  unsetenv("ZARVEL_CLOCK_SCALE");
  auto ended_runs = [&] {
    auto events = machine_.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event_id == 0xC0000010; });
  };
  ASSERT_TRUE(wait_for([&] { return ended_runs() >= 1; }));
  auto first_end = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return ended_runs() == 10; }));
  // Nine pauses of a second (clock time) lie between the first end and the tenth: a fault that
  // ends the listener at once does not use up its runs at once.
  EXPECT_GE(std::chrono::steady_clock::now() - first_end, std::chrono::milliseconds(static_cast<int>(8 * 1000 / kScale)));
  ASSERT_TRUE(wait_for([&] { return WaitNamedPipe(kPipe, 100); }));
  ZrvObject client;
  ASSERT_TRUE(client.OpenPipe(kPipe));
  EXPECT_TRUE(wait_for([&] { return transact(client, 1000, 0).message.argument == 8; }));
  EXPECT_EQ(ended_runs(), 10);
  ::close(holder);
}

// The first IPv4 address of this host's interfaces outside 127.0.0.0/8, or "" when it has none.
std::string own_non_loopback_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(ProcessModeTest, WithoutAnAllowedListOnlyLoopbackClientsAreServed) {
  const std::string own = own_non_loopback_address();
  if (own.empty()) GTEST_SKIP() << "this host has no IPv4 address outside loopback";
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  run();
  ZrvObject outside;
  ASSERT_TRUE(outside.OpenSocket(own.c_str(), machine_.port()));
  EXPECT_NE(transact(outside, 1000, 0).error, 0u);  // closed unanswered
  ZrvObject inside;
  ASSERT_TRUE(inside.OpenSocket("127.0.0.1", machine_.port()));
  EXPECT_TRUE(wait_for([&] { return transact(inside, 1000, 0).message.argument == 8u; }));
}

// Event plug-ins may act on the machine: a posted event (1001) over TCP counts only from this
// host's loopback, even from a client the allowed list admits.
TEST_F(ProcessModeTest, PostedEventsOverTcpOnlyFromLoopback) {
  const std::string own = own_non_loopback_address();
  if (own.empty()) GTEST_SKIP() << "this host has no IPv4 address outside loopback";
  const std::string allowed = std::string("127.0.0.1") + '\0' + own + '\0' + '\0';
  set_value("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service", "TcpAllowedClients", REG_MULTI_SZ, allowed.data(),
            static_cast<DWORD>(allowed.size()));
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
  run();
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() == 1; }));
  struct Case {
    std::string host;  // the client connects to this address, so it is also its source
    DWORD event;
    bool delivered;
  };
  for (const Case& c : {Case{own, 40, false}, Case{"127.0.0.1", 41, true}}) {
    ZrvObject client;
    ASSERT_TRUE(client.OpenSocket(c.host.c_str(), machine_.port())) << c.host;
    ASSERT_EQ(client.SendMessage("12345678", 8, 1001, c.event << 16 | 8u, 0), 0u);
    // Requests of one connection are served in order: once 1000 is answered, 1001 is done.
    EXPECT_EQ(transact(client, 1000, 0).message.argument, 8u) << c.host;
    auto log = machine_.plugin_log("e.EVX");
    bool seen = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.rfind("event " + std::to_string(c.event) + " ", 0) == 0;
    });
    EXPECT_EQ(seen, c.delivered) << c.host;
  }
}

// A fetch that failed makes the event thread wait a quarter of a second before the next one; a
// busy plug-in (170) is asked again at once.
TEST_F(ProcessModeTest, FailedFetchesPauseAndBusyOnesDoNot) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\nevents=fail,fail,ok:40:1\n");
  machine_.add_plugin(FIXTURE_HWX, "b.HWX", "mask=2\nevents=busy,busy,ok:41:1\n");
  machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=10\n");
  // The pause is on the service's clock: run it at real time for this test.
  const char* scale = std::getenv("ZARVEL_CLOCK_SCALE");
  const std::string saved = scale ? scale : "";
  setenv("ZARVEL_CLOCK_SCALE", "1", 1);
  auto started = std::chrono::steady_clock::now();
  run();
  if (saved.empty()) unsetenv("ZARVEL_CLOCK_SCALE");
  else setenv("ZARVEL_CLOCK_SCALE", saved.c_str(), 1);
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(machine_.plugin_log("e.EVX"), (std::vector<std::string>{"init", "event 41 1 0", "event 40 1 0"}));
}

TEST_F(ProcessModeTest, LegacyResponderAnswersTheDriverTypeQuery) {
  machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  run();
  // The plug-in is loaded once the service announces its type.
  ASSERT_TRUE(wait_for([&] {
    ZrvObject client;
    return client.OpenPipe(kPipe) && transact(client, 1000, 0).message.argument == 8;
  }));
  // The responder serves one client per instance and re-creates it in between, so a client that
  // comes in that moment finds no pipe (2) and tries again, as the system's clients do.
  auto call = [](const void* in, DWORD size, void* out, DWORD* read) {
    return wait_for([&] { return CallNamedPipe("\\\\.\\pipe\\QorZarv", in, size, out, 208, read, 5000) != FALSE; });
  };
  for (DWORD size : {12u, 208u}) {
    DWORD request[52] = {0x812, 7, 9}, reply[52] = {};
    DWORD read = 0;
    ASSERT_TRUE(call(request, size, reply, &read)) << GetLastError();
    EXPECT_EQ(read, size);
    EXPECT_EQ(reply[0], 8u);
    EXPECT_EQ(reply[1], 0u);
    EXPECT_EQ(reply[2], 9u);
  }
  DWORD other[3] = {0x813, 0, 5}, reply[52] = {};
  DWORD read = 0;
  ASSERT_TRUE(call(other, sizeof other, reply, &read)) << GetLastError();
  EXPECT_EQ(read, sizeof other);
  EXPECT_EQ(reply[0], 0x813u);
  EXPECT_EQ(reply[1], 1u);
  EXPECT_EQ(reply[2], 5u);
}

TEST(CommandLine, ProcessWordAnywhereButCaseSensitive) {
  {
    Machine machine;
    machine.start_process({"Process"});  // the dispatcher: not started by the service manager
    EXPECT_EQ(machine.wait_exit(), 0);
    ASSERT_EQ(machine.events().size(), 1u);
    EXPECT_EQ(machine.events()[0].event_id, 0x40000001u);
  }
  {
    Machine machine;
    machine.start_process({"-xprocessy"});
    EXPECT_TRUE(wait_for([&] { return machine.has_box("Service starting as process: Press OK to terminate process"); }));
    EXPECT_EQ(machine.stop_process(), 0);
  }
}

TEST(CommandLine, WithoutAUsableOrvntPluginsComeFromTheInheritedDirectory) {
  for (const char* orvnt : {static_cast<const char*>(nullptr), "/nonexistent/zarvel"}) {
    Machine machine;
    machine.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
    machine.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
    if (orvnt) setenv("Orvnt", orvnt, 1);
    else unsetenv("Orvnt");
    machine.start_process({"process"}, machine.plugins());
    EXPECT_TRUE(wait_for([&] { return machine.plugin_log("e.EVX").size() == 1; })) << (orvnt ? orvnt : "unset");
    EXPECT_EQ(machine.stop_process(), 0);
  }
}

TEST(ServiceManager, StatusSequenceAndControlTable) {
  Machine machine;
  machine.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
  machine.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateService(manager, "Zarvel", "Veltro Zarvel Service", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    VLTZRVSR_PATH, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartService(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS s;
  ASSERT_TRUE(wait_for([&] { return QueryServiceStatus(service, &s) && s.dwCurrentState == SERVICE_RUNNING; }));
  ASSERT_TRUE(wait_for([&] { return !machine.plugin_log("e.EVX").empty(); }));  // the loader is done
  ASSERT_TRUE(wait_for([&] { return tcp_listening(machine.port()); }));

  struct Step { DWORD control; DWORD state; DWORD event; };
  const Step steps[] = {
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, 0x80000003},
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, 0},
      {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED, 0},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, 0x40000004},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, 0},
      {SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, 0x40000002},
  };
  for (const auto& step : steps) {
    std::size_t before = machine.events().size();
    ASSERT_TRUE(ControlService(service, step.control, &s)) << step.control << " " << GetLastError();
    // After a STOP the status may already be the final one.
    if (step.state != SERVICE_STOP_PENDING || s.dwCurrentState != SERVICE_STOPPED) {
      EXPECT_EQ(s.dwCurrentState, step.state);
    }
    auto events = machine.events();
    if (step.event) {
      ASSERT_EQ(events.size(), before + 1) << step.control;
      EXPECT_EQ(events.back().event_id, step.event);
    } else {
      EXPECT_EQ(events.size(), before) << step.control;
    }
  }
  ASSERT_TRUE(wait_for([&] { return !scm::process_running(machine.root(), "Zarvel"); }));
  std::vector<std::vector<DWORD>> seen;  // state, controls accepted, checkpoint, wait hint
  for (const auto& h : scm::status_history(machine.root(), "Zarvel"))
    seen.push_back({h.dwCurrentState, h.dwControlsAccepted, h.dwCheckPoint, h.dwWaitHint});
  const std::vector<std::vector<DWORD>> expected = {
      {SERVICE_START_PENDING, 0, 0, 0},    // the dispatcher, before the service reports
      {SERVICE_START_PENDING, 0, 1, 3000}, {SERVICE_START_PENDING, 0, 2, 3000}, {SERVICE_RUNNING, 3, 0, 0},
      {SERVICE_PAUSED, 3, 0, 0},           {SERVICE_PAUSED, 3, 0, 0},           {SERVICE_PAUSED, 3, 0, 0},
      {SERVICE_RUNNING, 3, 0, 0},          {SERVICE_RUNNING, 3, 0, 0},          {SERVICE_STOP_PENDING, 3, 1, 3000},
      {SERVICE_STOPPED, 3, 0, 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(machine.events().front().event_id, 0x40000001u);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace
