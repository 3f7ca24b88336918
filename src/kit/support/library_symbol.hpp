#pragma once
// Entry points of a library opened with dlopen, for the libraries the kit loads only when first
// needed (libcurl, libsecret).
#include <dlfcn.h>

namespace welmora {

// One entry point of the library `handle` into `slot`, typed as the slot; false when the library
// lacks it.
template <typename Function>
bool resolveSymbol(void* handle, const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(::dlsym(handle, name));
    return slot != nullptr;
}

}  // namespace welmora
