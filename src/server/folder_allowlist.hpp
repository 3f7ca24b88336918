#pragma once
// A key's folder allowlist, shared by the REST routes and the MCP tools so that both admit
// exactly the same paths.
#include "server/request_context.hpp"

#include <string_view>

namespace welmora {

// Whether the key may touch `path`: always with an empty allowlist; otherwise when the path in
// the vault service's standard form ("Projects/../Secret.md" is "Secret.md") is one of the
// listed folders or lies below one. Entries are compared exactly and case-sensitively, with or
// without their trailing "/"; an empty entry admits nothing. A path without a standard form (one
// that leaves the vault) is never admitted.
bool pathAllowed(const APIIdentity& identity, std::string_view path);

}  // namespace welmora
