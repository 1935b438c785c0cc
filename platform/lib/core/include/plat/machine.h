// The machine model: a machine is a directory (its root) inside a net directory.
//   ZARVEL_NET      directory whose subdirectories are machines, named in upper case
//   ZARVEL_MACHINE  the local machine's name (default: the host name in upper case)
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plat/types.h"

namespace plat::machine {

// The net directory: $ZARVEL_NET, else $XDG_STATE_HOME/zarvel/net, else ~/.local/state/zarvel/net.
std::filesystem::path net_root();

// The local machine's name in upper case.
std::string local_name();

// True for NULL, "", ".", the local name (any case) and their "\\" forms.
bool is_local(const char* name);

// Upper-case machine name for NAME, "\\NAME" or "." (the local name).
std::string canonical_name(std::string_view name);

// Root directory of the named machine (NULL/"."/local name = local). The machine must exist
// (its directory holds registry.db or was created by `machine create`); otherwise nullopt with
// last error 53 (ERROR_BAD_NETPATH), the way an unreachable Windows machine fails.
std::optional<std::filesystem::path> root_of(const char* name);

// Root of the local machine; it need not exist yet.
std::filesystem::path local_root();

// Creates the directory layout of a machine root (registry.db is made by the registry).
void create_layout(const std::filesystem::path& root);

}  // namespace plat::machine
