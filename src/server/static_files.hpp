#pragma once
// Serves a folder's files over HTTP, as "welmora serve-site" does for a built site: GET (and
// HEAD, answered alike for the transport to send without the body) of a path answers the file
// below the folder (a folder's own index.html for a folder), with its content type. One byte
// range ("Range: bytes=0-9") is answered 206 with Content-Range, a range past the end 416;
// other Range headers are ignored and the whole file is sent. Nothing outside the folder is
// ever served: every path is opened by the kernel below the folder (".." steps and links leading
// out are refused).
#include "server/http_server.hpp"

#include <filesystem>

namespace welmora::StaticFiles {

// A handler over `folder`. A folder that does not exist answers every request 404.
HTTPHandler handler(const std::filesystem::path& folder);

// The content type sent for a file name ("text/html; charset=utf-8" for .html, ...);
// "application/octet-stream" for names it does not know.
std::string contentType(std::string_view fileName);

}  // namespace welmora::StaticFiles
