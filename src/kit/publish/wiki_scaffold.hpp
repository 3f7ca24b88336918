#pragma once
// The skeleton of an LLM wiki: a vault that a language-model agent keeps through the local API
// and MCP endpoint. Four files: the agent's maintainer guide, the home page, the ingest log with
// its first entry, and the description of the raw-sources folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welmora::WikiScaffold {

// One scaffold file: its path relative to the wiki folder and its text (UTF-8, lines separated
// by single line feeds, no line feed at the end).
struct File {
    std::string path;
    std::string text;

    friend bool operator==(const File&, const File&) = default;
};

// Today's date in the local time zone, "yyyy-MM-dd".
std::string today();

// The text of "log.md", its one entry dated `date`.
std::string ingestLog(std::string_view date);

// The four files in the order they are written: "CLAUDE.md", "index.md", "log.md" (dated
// `date`) and "sources/README.md".
std::vector<File> files(std::string_view date);

// Writes the scaffold into `folder` (created when missing, with "sources" below it) and gives
// the relative paths written, in scaffold order. Without `force` a path where anything already
// exists (a file, a folder, a link) is skipped; with it every file is written anew, replacing
// whatever the wiki has grown there. The log is dated with today(). Each file is written
// atomically; the first failure is thrown as an IOError and the files written before it stay.
std::vector<std::string> scaffold(const std::filesystem::path& folder, bool force);

}  // namespace welmora::WikiScaffold
