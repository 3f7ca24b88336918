#pragma once
// Picking a free name for a new file: the name itself when free, else the same name numbered
// ("Note 2.md", "Note 3.md", …). The note commands and the vault's trash share this rule.
#include <functional>
#include <string>

namespace welmora {

// The first of "<stem><extension>", "<stem> 2<extension>", "<stem> 3<extension>", … that `claim`
// accepts. `claim` may test the name or take it (a rename that does not replace), so a name taken
// meanwhile by another writer is passed over, never overwritten.
std::string claimNumberedName(const std::string& stem, const std::string& extension,
                              const std::function<bool(const std::string&)>& claim);

}  // namespace welmora
