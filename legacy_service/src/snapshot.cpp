/*
 * Holds this process's view of the shared snapshot and turns byte offsets into atomic word
 * accesses. Creation publishes the view first and then clears and seeds the words through the
 * ordinary setter. Only single words are atomic, so a reader can find values from two refresh
 * rounds side by side.
 */
#include "snapshot.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "plat/sync.h"
#include "plat/ui.h"

namespace legacy {

namespace {

std::atomic<std::uint32_t*> g_view{nullptr};

}  // namespace

bool CreateSnapshot() {
  HANDLE mapping = plat::CreateFileMapping(plat::INVALID_HANDLE_VALUE, nullptr, plat::PAGE_READWRITE, 0,
                                           kSharedMemorySize, kSharedMemoryName);
  if (mapping == nullptr) {
    plat::MessageBox(nullptr, "CreateFileMapping Failed!", "VltZrvSr", plat::MB_OK | plat::MB_ICONERROR);
    return false;
  }
  // The mapping stays open for the life of the process, so readers always find it.
  void* view = plat::MapViewOfFile(mapping, plat::FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) {
    plat::MessageBox(nullptr, "MapViewOfFile Failed!", "VltZrvSr", plat::MB_OK | plat::MB_ICONERROR);
    return false;
  }
  AttachSnapshot(view);
  // Clears 80 / 4 = 20 words. This matters when the mapping already existed, since it then still
  // holds its earlier contents.
  for (DWORD offset = 0; offset < kSnapshotBytes; offset += 4) SetSharedWord(offset, 0);
  SetSharedWord(kPowerSwitchOn, 1);
  SetSharedWord(kStarted, 1);
  return true;
}

void AttachSnapshot(void* view) { g_view = static_cast<std::uint32_t*>(view); }

void SetSharedWord(DWORD offset, DWORD value) {
  std::uint32_t* view = g_view.load();
  // Offsets are in bytes, so 48 selects view[12]; 80 and above are ignored although the mapping is
  // larger.
  if (view == nullptr || offset >= kSnapshotBytes) return;
  std::atomic_ref<std::uint32_t>(view[offset / 4]).store(value, std::memory_order_relaxed);
}

DWORD SharedWord(DWORD offset) {
  std::uint32_t* view = g_view.load();
  if (view == nullptr || offset >= kSnapshotBytes) return 0;
  return std::atomic_ref<std::uint32_t>(view[offset / 4]).load(std::memory_order_relaxed);
}

// A reading of 215 (21.5 degrees Celsius) gives 215 * 18 + 3200 = 7070, cut to 70 and returned as
// 700. A reading of -200 gives -400 and so 0.
DWORD FahrenheitTimesTen(DWORD reading) {
  // In whole numbers: f = (tenths * 18 + 3200) / 100, so no rounding of 0.1 moves a whole degree.
  std::int64_t hundredths = std::int64_t{static_cast<std::int32_t>(reading)} * 18 + 3200;
  if (hundredths < 0) return 0;
  std::int64_t word = hundredths / 100 * 10;
  return static_cast<DWORD>(std::min<std::int64_t>(word, std::numeric_limits<DWORD>::max()));
}

}  // namespace legacy
