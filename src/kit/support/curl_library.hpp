#pragma once
// libcurl, loaded with dlopen when the first request (or URL parse) needs it, so a program run
// that talks to no server never maps it and the ~30 libraries it brings. Private to the HTTP
// transport (http.cpp): the functions they call, resolved once per process.
#include <curl/curl.h>

namespace welmora::http {

// The soname of the runtime library the transport is built against.
inline constexpr const char* curlLibraryName = "libcurl.so.4";

struct CurlLibrary {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&curl_url) urlNew = nullptr;
    decltype(&curl_url_cleanup) urlCleanup = nullptr;
    decltype(&curl_url_set) urlSet = nullptr;
    decltype(&curl_url_get) urlGet = nullptr;
    decltype(&curl_free) freeMemory = nullptr;
};

// libcurl loaded and globally initialised (the first call does both, thread-safe); nullptr when
// the library could not be loaded or initialised.
const CurlLibrary* loadedCurl() noexcept;

// loadedCurl(), or a TransportError that says why the library is not there (naming it).
const CurlLibrary& requireCurl();

}  // namespace welmora::http
