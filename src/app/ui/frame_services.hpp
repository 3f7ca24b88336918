#pragma once
// What every view takes from the window it sits in: the file choosers and confirmation dialogs
// (tests replace them) and whether pandoc can export. The frame fills these in; views, sheets
// and panels include this header and never the frame itself.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace welmora {

// What a file chooser is asked for.
struct ChooserRequest {
    enum class Kind { openFolder, createFolder, saveFile };
    Kind kind = Kind::openFolder;
    std::string title;         // the chooser's title
    std::string acceptLabel;   // the label of its accept button ("" for the toolkit's own)
    std::string proposedName;  // the name a save chooser proposes
    // The folder the chooser starts in; absent for the toolkit's choice (the working folder).
    std::optional<std::filesystem::path> startFolder{};
};

// Shows a chooser over `parent` and calls `done` with the chosen path, or nothing on cancel.
using Chooser = std::function<void(GtkWindow* parent, const ChooserRequest& request,
                                   std::function<void(std::optional<std::filesystem::path>)> done)>;
// The answer to a confirmation: its accepting response, the other choice (when one was offered)
// or cancel.
enum class ConfirmAnswer { accept, alternative, cancel };
// Asks the user to confirm `heading` over `parent`, offering the accepting response, the other
// choice `alternativeLabel` unless it is empty, and cancel; `done` gets the answer.
using Confirmer = std::function<void(GtkWindow* parent, const std::string& heading, const std::string& body,
                                     const std::string& acceptLabel, const std::string& alternativeLabel,
                                     std::function<void(ConfirmAnswer)> done)>;

// The frame's ties to the system; tests replace them.
struct FrameServices {
    Chooser chooser{};                        // default: the toolkit's native chooser
    Confirmer confirm{};                      // default: a modal message dialog
    std::function<bool()> pandocAvailable{};  // default: pandoc found on the PATH
};

}  // namespace welmora
