#pragma once
// User preferences: a typed JSON file, by default $XDG_CONFIG_HOME/welmora/preferences.json
// (~/.config when XDG_CONFIG_HOME is unset or not absolute). Every read goes back to the file,
// so a change made elsewhere (the settings window, another process) applies at once; every
// write replaces the file atomically. Strings, integers, numbers, booleans and dates are kept
// apart: a value read as the wrong type counts as absent.
// A file that cannot be read for want of descriptors or memory says nothing of its values: a
// read then answers from the document this object (or a copy of it) last read or wrote, and
// throws IOError (isTemporary) when it has none; a write throws it and leaves the file as it is.
// So a value the file holds never passes for absent, nor is it replaced by a default.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

class Preferences {
public:
    using Date = std::chrono::system_clock::time_point;

    explicit Preferences(std::filesystem::path file);
    // The preferences of the current user, at the XDG location.
    static Preferences standard();
    // $XDG_CONFIG_HOME/welmora/preferences.json, or ~/.config/welmora/preferences.json.
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const { return file_; }

    bool contains(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    // Integers read as numbers too.
    std::optional<double> number(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;

    // Writes throw IOError when the file cannot be written, or when it exists but is not a
    // preferences file (it is then left as it is rather than overwritten).
    void setString(std::string_view key, std::string_view value);
    void setInteger(std::string_view key, std::int64_t value);
    void setNumber(std::string_view key, double value);
    void setBoolean(std::string_view key, bool value);
    void setDate(std::string_view key, Date value);
    void remove(std::string_view key);

private:
    struct Impl;
    struct Known;
    std::filesystem::path file_;
    // Serialises read-modify-write cycles of copies of this object.
    std::shared_ptr<std::mutex> writeLock_;
    // The document last read or written, shared by the copies.
    std::shared_ptr<Known> known_;
};

}  // namespace welmora
