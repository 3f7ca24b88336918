#pragma once
// What the naming sheet is asked to do: name a new note in a folder, or give a note a new name.
#include "kit/vault/note.hpp"

#include <string>
#include <variant>

namespace welmora {

class NoteNameRequest {
public:
    // A new note in `folder` (vault-relative, "" for the root).
    static NoteNameRequest create(std::string folder) { return NoteNameRequest(Create{std::move(folder)}); }
    static NoteNameRequest rename(Note note) { return NoteNameRequest(std::move(note)); }

    bool isCreate() const { return std::holds_alternative<Create>(value_); }
    // The folder of a create request; "" for a rename.
    std::string folder() const { return isCreate() ? std::get<Create>(value_).folder : std::string(); }
    // The note of a rename request.
    const Note* note() const { return std::get_if<Note>(&value_); }
    // "create:" and the folder, or "rename:" and the note's path: one sheet per distinct request.
    std::string id() const { return isCreate() ? "create:" + folder() : "rename:" + note()->relativePath; }

    friend bool operator==(const NoteNameRequest& a, const NoteNameRequest& b) { return a.id() == b.id(); }

private:
    struct Create {
        std::string folder;
    };
    explicit NoteNameRequest(std::variant<Create, Note> value) : value_(std::move(value)) {}

    std::variant<Create, Note> value_;
};

}  // namespace welmora
