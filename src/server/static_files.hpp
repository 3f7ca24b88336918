#pragma once
// Serves a folder's files over HTTP, as "welmora serve-site" does for a built site: GET (and
// HEAD, answered alike for the transport to send without the body) of a path answers the file
// below the folder (a folder's own index.html for a folder asked with its final slash; without
// it, 301 to the address with it), with its content type, an ETag and a Last-Modified. A file
// asked with a final slash, and anything missing, is answered 404 with the folder's own
// "404.html" when it has one (as GitHub Pages does), given a base element naming the site's root
// (unless it has one) so that its style sheet, icons and links work at any depth. Other bodies
// are sent from the open file as the client takes them, never held whole; HEAD reads nothing but
// their file's metadata. A request
// whose If-None-Match names the file's tag, or (without If-None-Match) whose If-Modified-Since is
// not older than the file, is answered 304. One byte range ("Range: bytes=0-9") is answered 206
// with Content-Range, reading only those bytes of the file; a range past the end 416; other Range
// headers are ignored and the whole file is sent. Other methods are answered 405 with "Allow:
// GET, HEAD". Nothing outside the folder is ever served: every path is opened by the kernel
// below the folder (".." steps and links leading out are refused).
//
// The folder is opened by its path for each request: a site build replaces it by a rename, and
// the new one is served from the next request on; a folder that does not exist yet answers 404
// until it appears.
#include "server/http_server.hpp"

#include <filesystem>

namespace welmora::StaticFiles {

// A handler over the folder at `folder`.
HTTPHandler handler(const std::filesystem::path& folder);
// How a site's server takes requests: HEAD answered as GET without the body, and any request
// body refused 413 on its head, since no page takes one.
HTTPServerOptions serverOptions();

// The content type sent for a file name ("text/html; charset=utf-8" for .html, ...);
// "application/octet-stream" for names it does not know.
std::string contentType(std::string_view fileName);

}  // namespace welmora::StaticFiles
