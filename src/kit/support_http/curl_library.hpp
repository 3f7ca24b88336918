#pragma once
// libcurl, loaded with dlopen when the first request (or URL parse) needs it, so a program run
// that talks to no server never maps it and the ~30 libraries it brings. Private to the HTTP
// transport (http.cpp): the functions they call, resolved once per process.
#include <curl/curl.h>

namespace welmora::http {

// The soname of the runtime library the transport is built against.
inline constexpr const char* curlLibraryName = "libcurl.so.4";

// The entry points the transport calls, each named once: the member, then libcurl's function
// (whose name is the symbol looked up and whose type the member takes).
#define WELMORA_CURL_FUNCTIONS(X)          \
    X(globalInit, curl_global_init)        \
    X(easyInit, curl_easy_init)            \
    X(easySetopt, curl_easy_setopt)        \
    X(easyGetinfo, curl_easy_getinfo)      \
    X(easyPerform, curl_easy_perform)      \
    X(easyCleanup, curl_easy_cleanup)      \
    X(easyStrerror, curl_easy_strerror)    \
    X(slistAppend, curl_slist_append)      \
    X(slistFreeAll, curl_slist_free_all)   \
    X(urlNew, curl_url)                    \
    X(urlCleanup, curl_url_cleanup)        \
    X(urlSet, curl_url_set)                \
    X(urlGet, curl_url_get)                \
    X(freeMemory, curl_free)

struct CurlLibrary {
#define WELMORA_CURL_MEMBER(member, function) decltype(&function) member = nullptr;
    WELMORA_CURL_FUNCTIONS(WELMORA_CURL_MEMBER)
#undef WELMORA_CURL_MEMBER
};

// libcurl loaded and globally initialised (the first call does both, thread-safe); nullptr when
// the library could not be loaded or initialised.
const CurlLibrary* loadedCurl() noexcept;

// loadedCurl(), or a TransportError that says why the library is not there (naming it).
const CurlLibrary& requireCurl();

}  // namespace welmora::http
