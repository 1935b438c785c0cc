/*
 * Provides the Win32 calls for modules, directory search, current directory and environment on top
 * of the dynamic loader and POSIX. A module handle is a dlopen handle, and its link map serves
 * both to validate it and to tell which module an address belongs to. A directory search is a
 * snapshot: FindFirstFile collects and sorts the entries, FindNextFile steps through them, and
 * FindClose ends the search. Failures are reported through the return value, with the reason in
 * the last error.
 */
#include "plat/modules.h"

#include <dlfcn.h>
#include <fnmatch.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "plat/names.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

// Changes just the separators. Letter case is kept, so on a case-sensitive file system LoadLibrary
// and SetCurrentDirectory need the names as they are on disk.
std::string native_path(const char* path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// A file shorter than four bytes makes the read fail and so counts as not ELF. The literal is
// split because "E" is a hex digit and would otherwise become part of the \x7f escape.
bool starts_with_elf_magic(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// The error a failed dlopen stands for, in the numbers LoadLibrary gives.
DWORD load_error(const std::string& path, const char* message) {
  struct stat st {};
  // The file is examined just when the path has a slash. dlopen looks up a bare name in the
  // library search path, so a stat relative to the current directory could test the wrong file.
  if (path.find('/') != std::string::npos && ::stat(path.c_str(), &st) != 0) return ERROR_MOD_NOT_FOUND;
  if (path.find('/') != std::string::npos && (S_ISDIR(st.st_mode) || !starts_with_elf_magic(path)))
    return ERROR_BAD_EXE_FORMAT;
  // The file exists and is ELF, or the name was bare, so the loader's message has to decide. A
  // text that matches none of these, such as one about a dependency that cannot be found, ends as
  // ERROR_MOD_NOT_FOUND.
  std::string text = message ? message : "";
  if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (text.find("wrong ELF class") != std::string::npos || text.find("invalid ELF header") != std::string::npos ||
      text.find("file too short") != std::string::npos || text.find("not a dynamic") != std::string::npos)
    return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;
}

// Gives null for a NULL handle or one dlinfo refuses, which the callers use as their validity
// check. A loaded module has one link map, so comparing the pointers compares modules.
link_map* map_of(HMODULE module) {
  link_map* map = nullptr;
  if (module == nullptr || dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

HMODULE program_handle() { return reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_NOW)); }

// The loader records the main program with an empty name, so its path comes from /proc instead. On
// failure the result is empty.
std::string program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Splits at "/" alone; a caller's path that may hold "\" has to go through native_path first.
std::string file_name_of(const char* path) {
  std::string p(path ? path : "");
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gathers the full paths of the loaded modules (the program itself has an empty name).
int collect_module(dl_phdr_info* info, size_t, void* data) {
  // The entries are copied because the loader owns the name strings. Returning 0 keeps
  // dl_iterate_phdr going; another value would stop it at this module.
  auto* paths = static_cast<std::vector<std::string>*>(data);
  if (info->dlpi_name && *info->dlpi_name) paths->emplace_back(info->dlpi_name);
  return 0;
}

// FILETIME counts 100 ns units from 1601-01-01; Unix time counts seconds from 1970-01-01.
FILETIME to_filetime(const struct timespec& ts) {
  // One second and 250 ns after the Unix epoch gives (1 + 11644473600) * 10000000 + 2 =
  // 116444736010000002 units; the last 50 ns are dropped. The sum is done in 64 bits and then
  // split into two halves.
  constexpr std::uint64_t kEpochDelta = 11644473600ULL;
  std::uint64_t units = (static_cast<std::uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
                        static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

// Holds the complete result of a search. `next` is the index FindNextFile returns next; it starts
// at 1 because FindFirstFile has already handed out entry 0.
class FileSearch : public KernelObject {
 public:
  std::vector<WIN32_FIND_DATA> entries;
  std::size_t next = 0;
};

}  // namespace

HMODULE LoadLibrary(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string native = native_path(path);
  // Clears an older message, so that the text passed to load_error belongs to this dlopen.
  // RTLD_NOW resolves the imports during the load, which makes a missing one fail here rather than
  // at its first call.
  dlerror();
  void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(load_error(native, dlerror()));
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

// The loader's reference is kept, so entry addresses obtained earlier stay valid after a
// successful call.
BOOL FreeLibrary(HMODULE module) {
  if (map_of(module) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void* GetProcAddress(HMODULE module, const char* name) {
  link_map* own = map_of(module);
  if (own == nullptr || name == nullptr) {
    SetLastError(own == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(reinterpret_cast<void*>(module), name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // dlsym also searches the module's dependencies; only the module's own entries count.
  Dl_info info{};
  link_map* found = nullptr;
  // dladdr1 tells which module the address lies in. If a module's dependency defines the name,
  // dlsym finds it, but the link map differs from `own` and the entry counts as missing.
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 || found != own) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return symbol;
}

HMODULE GetModuleHandle(const char* name) {
  if (name == nullptr) return program_handle();
  std::vector<std::string> loaded;
  dl_iterate_phdr(collect_module, &loaded);
  // Directories are dropped on both sides, so "dir\Tavrix.HWX" finds a loaded "/opt/x/tavrix.hwx".
  std::string wanted = file_name_of(native_path(name).c_str());
  for (const auto& path : loaded) {
    if (!names::iequals(file_name_of(path.c_str()), wanted)) continue;
    // RTLD_NOLOAD gives a handle just for a module that is already loaded, so a query never loads
    // anything. If it gives none, the next match is tried.
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) return reinterpret_cast<HMODULE>(handle);
  }
  // The program is not in the collected list, as its name there is empty, so it is compared
  // separately.
  if (names::iequals(file_name_of(program_path().c_str()), wanted)) return program_handle();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL GetModuleHandleEx(DWORD flags, const char* name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandle(name);
    return *module != nullptr;
  }
  // In this mode `name` is an address and must not be read as text.
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(name, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // The program has no name to reopen it by, so it gets the handle that GetModuleHandle(NULL)
  // gives.
  if (map == map_of(program_handle()) || map->l_name == nullptr || *map->l_name == '\0') {
    *module = program_handle();
    return TRUE;
  }
  *module = reinterpret_cast<HMODULE>(dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD));
  if (*module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return *module != nullptr;
}

DWORD GetModuleFileName(HMODULE module, char* file_name, DWORD size) {
  if (module == nullptr) module = program_handle();
  link_map* map = map_of(module);
  if (map == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string path = (map->l_name && *map->l_name) ? std::string(map->l_name) : program_path();
  // A zero size must end here: size - 1 below would wrap around.
  if (file_name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // With size 5, "/tmp/a.HWX" is cut to "/tmp" plus the NUL, and the call returns 5. A return
  // value equal to size therefore means truncation, since a complete copy returns less.
  if (path.size() + 1 > size) {
    std::memcpy(file_name, path.data(), size - 1);
    file_name[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(file_name, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

HANDLE FindFirstFile(const char* pattern, WIN32_FIND_DATA* data) {
  if (pattern == nullptr || data == nullptr || *pattern == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string native = native_path(pattern);
  auto slash = native.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  std::string mask = slash == std::string::npos ? native : native.substr(slash + 1);

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_shared<FileSearch>();
  std::vector<std::string> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name and its NUL must fit cFileName, as the memcpy below relies on it.
    if (name.size() >= sizeof(data->cFileName)) continue;
    // fnmatch would want a dot in the name for "*.*", while on Windows that mask matches every
    // name, so it is accepted separately.
    if (fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0 ||
        (mask == "*" || mask == "*.*"))
      found.push_back(name);
  }
  // Names that differ in case alone are ordered by their bytes, so the order does not depend on
  // how the directory lists them.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    std::string la = names::to_lower(a), lb = names::to_lower(b);
    return la != lb ? la < lb : a < b;
  });
  for (const auto& name : found) {
    struct stat st {};
    // An entry that vanished since the listing, or a link to nothing, is left out. That is why the
    // test for an empty result looks at the entries and not at the names found.
    if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
    WIN32_FIND_DATA entry;
    entry.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Read-only means that owner, group and others all lack write permission.
    if ((st.st_mode & 0222) == 0) entry.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    entry.ftCreationTime = to_filetime(st.st_ctim);
    entry.ftLastAccessTime = to_filetime(st.st_atim);
    entry.ftLastWriteTime = to_filetime(st.st_mtim);
    auto bytes = static_cast<std::uint64_t>(st.st_size);
    // A file of 5368709120 bytes (5 GiB) gives high 1 and low 1073741824.
    entry.nFileSizeHigh = static_cast<DWORD>(bytes >> 32);
    entry.nFileSizeLow = static_cast<DWORD>(bytes & 0xFFFFFFFFu);
    std::memcpy(entry.cFileName, name.c_str(), name.size() + 1);
    search->entries.push_back(entry);
  }
  if (search->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = search->entries[0];
  search->next = 1;
  return handle_insert(search);
}

BOOL FindNextFile(HANDLE search_handle, WIN32_FIND_DATA* data) {
  auto search = handle_get<FileSearch>(search_handle);
  if (!search) return FALSE;
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The index stays put at the end, so further calls keep giving the same answer.
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = search->entries[search->next++];
  return TRUE;
}

BOOL FindClose(HANDLE search_handle) {
  // The handle has to yield a FileSearch before it is closed.
  if (!handle_get<FileSearch>(search_handle)) return FALSE;
  return CloseHandle(search_handle);
}

BOOL SetCurrentDirectory(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The change applies to the whole process, so it also moves the base of relative paths given to
  // LoadLibrary, FindFirstFile and CopyFile.
  if (::chdir(native_path(path).c_str()) != 0) {
    int err = errno;
    SetLastError(err == ENOENT ? ERROR_FILE_NOT_FOUND : err == ENOTDIR ? ERROR_DIRECTORY : win32_from_errno(err));
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentDirectory(DWORD size, char* buffer) {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    return 0;
  }
  // "/tmp" needs 5 bytes: size 4 returns 5 and copies nothing, size 5 returns 4. A result not
  // below the given size thus means that the buffer was too small.
  if (buffer == nullptr || cwd.size() + 1 > size) return static_cast<DWORD>(cwd.size() + 1);
  std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
  return static_cast<DWORD>(cwd.size());
}

// A variable that is set but empty also returns 0, provided the buffer has room for the NUL, but
// leaves the last error alone. A caller tells it from a missing one by clearing the last error
// first.
DWORD GetEnvironmentVariable(const char* name, char* buffer, DWORD size) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::size_t length = std::strlen(value);
  if (buffer == nullptr || length + 1 > size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

}  // namespace plat
