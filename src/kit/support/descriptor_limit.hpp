#pragma once
// The process's limit of open descriptors. A program that holds many at once (a server's
// connections, the window with its local server beside the vault's files and web views) would
// reach the usual soft limit of 1,024 long before memory or the system runs short; the hard
// limit is the one the system means to allow.

namespace welmora {

// Raises the soft limit of open descriptors to the hard limit. Nothing in Welmora uses select(),
// which a limit above 1,024 would break. Failing changes nothing.
void raiseDescriptorLimit();

}  // namespace welmora
