// kpx_queue_peer: another process on the machine of ZARVEL_NET and ZARVEL_MACHINE that uses the
// shared queues as a test scripts it, one command a line on stdin, one answer a line on stdout:
//   queue NAME CAPACITY   attach the waitable queue NAME                      -> ok
//   put ID TEXT           PutAndSignal a record                                -> put 1|0
//   count                                                                      -> count N
//   get                   Get                                                  -> get ID TEXT | get none
//   produce P N           N records {P, sequence} (waits while the ring is full) -> produced P | stuck P
//   consume               BlockingGet until a record with id 0xFFFF; a line "P S" per record -> consumed
//   hold                  take the queue's mutex and write half a record into the next slot,
//                         then wait for the end of input (to be killed inside a put) -> holding
//   corrupt               as hold, with the put index set past the capacity  -> holding
//   msgman                construct a message manager                         -> ok
//   serve N               N times: GET (0), answer with its expected reply carrying the request's text -> served
//   take                  GET (0) without answering                           -> took ID
//   reply ID TEXT         PUT (1)                                             -> reply 1|0
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "MSGMAN.h"
#include "MessageQueue.h"
#include "NT_Objects.h"
#include "plat/clock.h"
#include "plat/sync.h"

namespace {

constexpr WORD kStop = 0xFFFF;

KpxMessage Record(WORD id, const std::string& text) {
  KpxMessage m(id);
  std::memcpy(m.Payload(0), text.data(), text.size());
  m.SetLength(static_cast<WORD>(text.size()));
  return m;
}

std::string Text(const KpxMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.Payload(0)), m.UsedLength());
}

void Say(const std::string& line) { std::cout << line << std::endl; }

// Stands inside a put of the queue: mutex taken, half a record in the next slot.
void HoldInsidePut(const std::string& name, int capacity, bool corrupt) {
  NT_SEC sec;
  NT_MUTAN mutex((name + "_MUTEX").c_str(), sec.GetAttributes(), FALSE);
  NT_MFILE mapping(name.c_str(), 0, 1, nullptr, sec.GetAttributes(), plat::PAGE_READWRITE);
  auto* view = static_cast<BYTE*>(mapping.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  mutex.Wait(plat::INFINITE);
  DWORD put_index;
  std::memcpy(&put_index, view + 8, 4);
  DWORD next = put_index == 0 ? static_cast<DWORD>(capacity - 1) : put_index - 1;
  std::memset(view + 20 + next * 1004, 0x5A, 502);
  if (corrupt) {
    DWORD wild = static_cast<DWORD>(capacity) + 7;
    std::memcpy(view + 8, &wild, 4);
  }
  Say("holding");
  std::string rest;
  while (std::getline(std::cin, rest)) {
  }
}

}  // namespace

int main() {
  std::optional<WaitableQueue> queue;
  std::string queue_name;
  int capacity = 0;
  std::unique_ptr<MSGMAN> manager;
  std::string line;
  try {
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      if (command == "queue") {
        in >> queue_name >> capacity;
        queue.emplace(queue_name.c_str(), capacity);
        Say("ok");
      } else if (command == "put") {
        int id;
        std::string text;
        in >> id >> text;
        Say("put " + std::to_string(queue->PutAndSignal(Record(static_cast<WORD>(id), text))));
      } else if (command == "count") {
        Say("count " + std::to_string(queue->Count()));
      } else if (command == "get") {
        KpxMessage m;
        Say(queue->Get(m) ? "get " + std::to_string(m.GetId()) + " " + Text(m) : "get none");
      } else if (command == "produce") {
        DWORD producer, n;
        in >> producer >> n;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool stuck = false;
        for (DWORD s = 0; s < n && !stuck; ++s) {
          KpxMessage m(1);
          std::memcpy(m.Payload(0), &producer, 4);
          std::memcpy(m.Payload(4), &s, 4);
          m.SetLength(8);
          // A full ring refuses the put: try again once a consumer has made room.
          while (!queue->PutAndSignal(m)) {
            if (std::chrono::steady_clock::now() > give_up) {
              stuck = true;
              break;
            }
            plat::Sleep(0);
          }
        }
        Say((stuck ? "stuck " : "produced ") + std::to_string(producer));
      } else if (command == "consume") {
        std::string out;
        for (;;) {
          KpxMessage m;
          queue->BlockingGet(m);
          if (m.GetId() == kStop) break;
          DWORD producer, s;
          std::memcpy(&producer, m.Payload(0), 4);
          std::memcpy(&s, m.Payload(4), 4);
          out += std::to_string(producer) + " " + std::to_string(s) + "\n";
        }
        std::cout << out;
        Say("consumed");
      } else if (command == "hold" || command == "corrupt") {
        queue.reset();
        HoldInsidePut(queue_name, capacity, command == "corrupt");
        return 0;
      } else if (command == "msgman") {
        manager = std::make_unique<MSGMAN>();
        Say("ok");
      } else if (command == "serve") {
        int n;
        in >> n;
        for (int i = 0; i < n; ++i) {
          KpxMessage request;
          if (!manager->GET(MSGMAN::kRequestQueue, request)) break;
          KpxMessage reply = Record(ExpectedReply(request.GetId()), Text(request));
          manager->PUT(MSGMAN::kReplyQueue, reply);
        }
        Say("served");
      } else if (command == "take") {
        KpxMessage request;
        Say(manager->GET(MSGMAN::kRequestQueue, request) ? "took " + std::to_string(request.GetId()) : "took none");
      } else if (command == "reply") {
        int id;
        std::string text;
        in >> id >> text;
        KpxMessage reply = Record(static_cast<WORD>(id), text);
        Say("reply " + std::to_string(manager->PUT(MSGMAN::kReplyQueue, reply)));
      } else {
        Say("unknown " + command);
      }
    }
  } catch (const Exception& e) {
    Say(std::string("exception ") + e.FileName() + " " + std::to_string(e.Code()));
    return 1;
  }
  return 0;
}
