// What the event reporting offers its tests beyond the service's own calls.
#pragma once
#include <filesystem>

namespace legacy {

// LoadMessageModule with the module file named (LoadMessageModule looks beside the program).
void LoadMessageModuleFrom(const std::filesystem::path& file);

}  // namespace legacy
