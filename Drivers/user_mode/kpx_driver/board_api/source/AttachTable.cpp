/*
 * Tracks the processes that share the board by keeping one slot for each in shared memory, and
 * treats a slot as dead once its named event no longer exists. The public calls that touch the
 * slots take the mutex through Hold, and all of them but SetReader also sweep out dead entries
 * before they count or list. Tokens swept by any of these calls gather in gone_ until OtherReaders
 * hands them out. Leave undoes Join, and both run their callbacks with the mutex still held.
 */
#include "AttachTable.h"

#include <cstdio>
#include <string>

#include "Exception.h"
#include "NT_EVENT.h"
#include "NT_MFILE.h"
#include "NT_MUTAN.h"
#include "NT_SEC.h"
#include "plat/sync.h"

namespace {
constexpr const char* kMappingName = "KPX_ATTACHED_PROCESSES";
constexpr const char* kMutexName = "KPX_ATTACH_MUTEX";

std::string EventName(DWORD token) { return "KPX_PROCESS_" + std::to_string(token); }

// Whether the process that holds the event of `token` is still there.
bool Alive(DWORD token) {
  HANDLE probe = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, EventName(token).c_str());
  if (probe == nullptr) return plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND;  // refused: be safe
  // An open handle itself keeps the event in existence, so a probe left open would make a dead
  // process look alive.
  plat::CloseHandle(probe);
  return true;
}
}  // namespace

struct AttachTable::Shared {
  DWORD next_token;
  DWORD reserved;
  struct Slot {
    DWORD token;  // 0: free
    DWORD reader;
  } slots[kSlots];
};

struct AttachTable::Objects {
  NT_SEC sec;
  // Declared after sec, whose attributes the mutex and the mapping take in their own initialisers.
  NT_MUTAN mutex{kMutexName, sec.GetAttributes(), FALSE};
  NT_MFILE mapping{kMappingName, 0, sizeof(Shared), nullptr, sec.GetAttributes(), plat::PAGE_READWRITE};
  Shared* shared = nullptr;
  std::unique_ptr<NT_EVENT> own;
};

// The table's mutex; one that its owner left abandoned is taken all the same (every change is a
// single word, so the table is never half-written).
class AttachTable::Hold {
 public:
  explicit Hold(AttachTable& table) : table_(table) { table_.objects_->mutex.Wait(plat::INFINITE); }
  ~Hold() { table_.objects_->mutex.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  AttachTable& table_;
};

AttachTable::AttachTable() : objects_(std::make_unique<Objects>()) {
  objects_->shared = static_cast<Shared*>(objects_->mapping.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
}

AttachTable::~AttachTable() {
  if (objects_->shared != nullptr) objects_->mapping.Unmap(objects_->shared);
}

HANDLE AttachTable::OwnEvent() const { return objects_->own ? objects_->own->GetHandle() : nullptr; }

void AttachTable::SweepLocked() {
  for (auto& slot : objects_->shared->slots) {
    if (slot.token == 0 || slot.token == token_ || Alive(slot.token)) continue;
    gone_.push_back(slot.token);
    slot.reader = 0;
    slot.token = 0;
  }
}

int AttachTable::CountLocked() const {
  int n = 0;
  for (const auto& slot : objects_->shared->slots) n += slot.token != 0;
  return n;
}

bool AttachTable::Join(const std::function<bool()>& first, int* count) {
  Hold hold(*this);
  SweepLocked();
  Shared& shared = *objects_->shared;
  Shared::Slot* free = nullptr;
  for (auto& slot : shared.slots)
    if (slot.token == 0 && free == nullptr) free = &slot;
  // Checked before first runs, so no set-up is done for a process that then finds no room.
  if (free == nullptr) throw Exception(plat::ERROR_INVALID_PARAMETER, 0);
  if (CountLocked() == 0 && !first()) return false;
  DWORD token = ++shared.next_token;
  // Token 0 marks a free slot, so when the counter wraps from 4294967295 to 0 it steps on to 1.
  if (token == 0) token = ++shared.next_token;
  // The event first: an entry whose event is missing counts as a dead process.
  objects_->own = std::make_unique<NT_EVENT>(EventName(token).c_str(), FALSE, FALSE, objects_->sec.GetAttributes());
  token_ = token;
  free->reader = 0;
  // Written last: the slot counts as taken only from here, with its event open and its reader flag
  // cleared.
  free->token = token;
  if (count != nullptr) *count = CountLocked();
  return true;
}

int AttachTable::Leave(const std::function<void()>& last) {
  Hold hold(*this);
  for (auto& slot : objects_->shared->slots) {
    if (slot.token != token_ || token_ == 0) continue;
    slot.reader = 0;
    slot.token = 0;
  }
  token_ = 0;
  // The slot is already free, so closing the event cannot make the sweep below list this process
  // as gone.
  objects_->own.reset();
  SweepLocked();
  int left = CountLocked();
  if (left == 0) last();
  return left;
}

int AttachTable::Count() {
  Hold hold(*this);
  SweepLocked();
  return CountLocked();
}

void AttachTable::SetReader(bool reads) {
  Hold hold(*this);
  for (auto& slot : objects_->shared->slots)
    if (slot.token == token_ && token_ != 0) slot.reader = reads ? 1 : 0;
}

std::vector<DWORD> AttachTable::OtherReaders(std::vector<DWORD>* gone) {
  Hold hold(*this);
  SweepLocked();
  std::vector<DWORD> readers;
  for (const auto& slot : objects_->shared->slots)
    if (slot.token != 0 && slot.token != token_ && slot.reader != 0) readers.push_back(slot.token);
  // A null gone discards the tokens, since the list is cleared either way.
  if (gone != nullptr) gone->insert(gone->end(), gone_.begin(), gone_.end());
  gone_.clear();
  return readers;
}

void AttachTable::Notify(DWORD token) {
  HANDLE event = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, EventName(token).c_str());
  // The reader may have left since OtherReaders listed it, so a missing event is simply ignored.
  if (event == nullptr) return;
  plat::SetEvent(event);
  plat::CloseHandle(event);
}
