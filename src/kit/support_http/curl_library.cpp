/*
 * Loads libcurl on first use, resolves every function listed in WELMORA_CURL_FUNCTIONS into one
 * CurlLibrary and runs its global setup, keeping the outcome for the rest of the process:
 * loadedCurl returns null on failure, requireCurl throws the stored reason.
 */
#include "kit/support_http/curl_library.hpp"

#include "kit/support/library_symbol.hpp"
#include "kit/support_http/http.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace welmora::http {

namespace {

struct Loaded {
    CurlLibrary library{};
    bool ready = false;
    std::string failure{};  // why it is not ready
};

Loaded load() {
    Loaded out;
    // Never unloaded: handles and callbacks of the library live as long as the process.
    void* handle = ::dlopen(curlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        out.failure = std::string("The network library ") + curlLibraryName + " could not be loaded" +
                      (reason ? std::string(": ") + reason : std::string()) + ".";
        return out;
    }
    CurlLibrary& l = out.library;
    const char* missing = nullptr;
    // Records only the first symbol that cannot be resolved; later ones are not looked up, and the
    // message names that first one.
    auto need = [&](const char* name, auto& slot) {
        if (!missing && !resolveSymbol(handle, name, slot)) missing = name;
    };
#define WELMORA_CURL_RESOLVE(member, function) need(#function, l.member);
    WELMORA_CURL_FUNCTIONS(WELMORA_CURL_RESOLVE)
#undef WELMORA_CURL_RESOLVE
    if (missing) {
        out.failure = std::string("The network library ") + curlLibraryName + " lacks " + missing + ".";
        return out;
    }
    // libcurl's process-wide setup, before the first handle.
    if (l.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        out.failure = "The network library could not be initialised.";
        return out;
    }
    out.ready = true;
    return out;
}

// call_once makes concurrent first callers wait for a single load; a failure is kept like a
// success and never retried.
const Loaded& loaded() {
    static std::once_flag once;
    static Loaded value;
    std::call_once(once, [] { value = load(); });
    return value;
}

}  // namespace

const CurlLibrary* loadedCurl() noexcept {
    const Loaded& l = loaded();
    return l.ready ? &l.library : nullptr;
}

const CurlLibrary& requireCurl() {
    const Loaded& l = loaded();
    if (!l.ready) throw TransportError(l.failure);
    return l.library;
}

}  // namespace welmora::http
