// Finding a module's message table: in memory through its program headers, on disk through the
// same program headers read from the file. Nothing in the file is run.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "plat/message_table.h"

namespace fs = std::filesystem;

namespace plat::msgtable {

namespace {

std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// Walks the notes of one PT_NOTE segment and appends the messages of every table note; false
// when a table note is damaged.
bool collect_notes(const std::uint8_t* p, std::size_t size, std::size_t align,
                   std::vector<Message>* out) {
  if (align != 8) align = 4;
  const std::size_t owner_len = std::strlen(kNoteOwner) + 1;
  std::size_t at = 0;
  while (size - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr h;
    std::memcpy(&h, p + at, sizeof h);
    std::size_t name_at = at + sizeof h;
    if (h.n_namesz > size - name_at) return true;
    std::size_t desc_at = name_at + align_up(h.n_namesz, align);
    if (desc_at > size || h.n_descsz > size - desc_at) return true;
    if (h.n_type == kMsgTableNoteType && h.n_namesz == owner_len &&
        std::memcmp(p + name_at, kNoteOwner, owner_len) == 0) {
      auto messages = decode(p + desc_at, h.n_descsz);
      if (!messages) return false;
      out->insert(out->end(), messages->begin(), messages->end());
    }
    at = desc_at + align_up(h.n_descsz, align);
    if (at > size) return true;
  }
  return true;
}

// A loaded object as dl_iterate_phdr names it.
struct Loaded {
  std::string name;
  ElfW(Addr) base = 0;
};

int collect_loaded(dl_phdr_info* info, std::size_t, void* data) {
  static_cast<std::vector<Loaded>*>(data)->push_back({info->dlpi_name ? info->dlpi_name : "", info->dlpi_addr});
  return 0;
}

// The object a module handle stands for. A handle is never dereferenced: each loaded object's
// own handle (dlopen of its name without loading) is compared with it, so a stray value fails
// with 6 instead of crashing, and the loader's lists are only read under its own locks.
std::optional<Loaded> find_loaded(HMODULE module) {
  std::vector<Loaded> objects;
  dl_iterate_phdr(collect_loaded, &objects);
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program) dlclose(program);  // the program stays loaded; only the value is needed
  void* wanted = module ? static_cast<void*>(module) : program;
  for (const auto& object : objects) {
    void* handle = object.name.empty() ? program : dlopen(object.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) continue;
    bool match = handle == wanted;
    if (!object.name.empty()) dlclose(handle);
    if (match) return object;
  }
  return std::nullopt;
}

struct NoteSearch {
  const Loaded* object;
  std::vector<Message> messages;
  bool damaged = false;
};

int visit_module(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<NoteSearch*>(data);
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  if (info->dlpi_addr != search->object->base || search->object->name != name) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    if (!collect_notes(reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz,
                       ph.p_align, &search->messages))
      search->damaged = true;
  }
  return 1;
}

#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "message tables: unknown machine"
#endif

// Data-file modules: odd handle values, which no dlopen handle (an aligned pointer) takes.
constexpr std::uintptr_t kDataFileBase = 0x7A000001u;

struct DataFiles {
  std::mutex mutex;
  std::vector<Table> tables;
};
DataFiles& data_files() {
  static auto* files = new DataFiles;  // never destroyed: handles outlive static destruction
  return *files;
}

bool is_data_file(HMODULE module) { return (reinterpret_cast<std::uintptr_t>(module) & 1u) != 0; }

}  // namespace

HMODULE open_data_file(const fs::path& file) {
  auto table = from_file(file);
  if (!table) return nullptr;
  DataFiles& files = data_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  files.tables.push_back(std::move(*table));
  return reinterpret_cast<HMODULE>(kDataFileBase + 2 * (files.tables.size() - 1));
}

const std::string* Table::find(DWORD id, DWORD language, DWORD* error) const {
  const std::string* first = nullptr;
  for (const auto& m : messages_) {
    if (m.id != id) continue;
    if (m.language == language || (language == 0 && m.language == 1)) return &m.text;
    if (!first) first = &m.text;
  }
  if (first && language == 0) return first;
  if (error) *error = first ? ERROR_RESOURCE_LANG_NOT_FOUND : ERROR_MR_MID_NOT_FOUND;
  return nullptr;
}

std::optional<Table> from_module(HMODULE module) {
  if (is_data_file(module)) {
    DataFiles& files = data_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(module);
    std::uintptr_t index = (value - kDataFileBase) / 2;
    if (value < kDataFileBase || index >= files.tables.size()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return std::nullopt;
    }
    return files.tables[index];
  }
  auto object = find_loaded(module);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  NoteSearch search{&*object, {}};
  dl_iterate_phdr(visit_module, &search);
  if (search.damaged) {
    SetLastError(ERROR_INVALID_DATA);
    return std::nullopt;
  }
  if (search.messages.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
  }
  return Table(std::move(search.messages));
}

std::optional<Table> from_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::uint64_t file_size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  auto read_at = [&](std::uint64_t offset, void* to, std::size_t n) {
    if (offset > file_size || n > file_size - offset) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(to), static_cast<std::streamsize>(n)));
  };
  Elf64_Ehdr eh{};
  if (!read_at(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != kMachine || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) ||
      eh.e_phentsize < sizeof(Elf64_Phdr)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return std::nullopt;
  }
  std::vector<Message> messages;
  // Note segments may name the same bytes of the file: what is read in all stays within the file.
  std::uint64_t note_bytes = 0;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!read_at(eh.e_phoff + i * std::uint64_t(eh.e_phentsize), &ph, sizeof ph)) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return std::nullopt;
    }
    if (ph.p_type != PT_NOTE || ph.p_filesz > (16u << 20)) continue;
    note_bytes += ph.p_filesz;
    if (note_bytes > file_size) {
      SetLastError(ERROR_INVALID_DATA);
      return std::nullopt;
    }
    std::vector<std::uint8_t> notes(ph.p_filesz);
    if (!read_at(ph.p_offset, notes.data(), notes.size())) continue;
    if (!collect_notes(notes.data(), notes.size(), ph.p_align, &messages)) {
      SetLastError(ERROR_INVALID_DATA);
      return std::nullopt;
    }
  }
  if (messages.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
  }
  return Table(std::move(messages));
}

}  // namespace plat::msgtable
