#pragma once
// The main window's modal sheets: the new agent key, naming a note, quick open, the full-size
// graph and onboarding. Each is shown while the model asks for it; closing a sheet (Escape, its
// own button, the window manager) clears that request in the model, and the model clearing the
// request closes the sheet. One sheet is shown at a time: when several are wanted at once they
// follow one another in the order of `SheetKind`.
#include "app/model/app_model.hpp"
#include "app/ui/sheets/sheet_content.hpp"
#include "app/ui/view_binding.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace welmora {

enum class SheetKind { apiKey, noteName, quickOpen, graph, onboarding };
inline constexpr std::size_t kSheetKinds = 5;

using SheetBuilder = std::function<SheetContent(const SheetContext&)>;
using SheetBuilders = std::array<SheetBuilder, kSheetKinds>;  // indexed by SheetKind

// The window's own sheets.
SheetBuilders defaultSheetBuilders();

class WindowSheets {
public:
    WindowSheets(GtkWindow* window, AppModel& model, const FrameServices& services, SheetBuilders builders);
    ~WindowSheets();
    WindowSheets(const WindowSheets&) = delete;
    WindowSheets& operator=(const WindowSheets&) = delete;

    // Brings the shown sheet in line with the model's requests.
    void update();

    std::optional<SheetKind> shown() const { return shown_; }
    // The shown sheet's window; null while none is shown.
    GtkWindow* sheetWindow() const { return sheet_; }

private:
    bool wanted(SheetKind kind) const;
    std::string identity(SheetKind kind) const;
    void present(SheetKind kind);
    // Closes the shown sheet without touching the model.
    void destroySheet();
    // The sheet closed itself or was closed by the user: forget it and clear its request.
    void closedByUser();
    void windowMapped(GtkWidget* window);
    void windowActivityChanged(GObject* window, GParamSpec* property);
    void sheetDestroyed(GtkWidget* sheet);
    gboolean sheetCloseRequested(GtkWindow* sheet);

    GtkWindow* window_;
    AppModel& model_;
    const FrameServices& services_;
    SheetBuilders builders_;
    std::optional<SheetKind> shown_;
    std::string shownIdentity_;
    GtkWindow* sheet_ = nullptr;
    std::uint64_t generation_ = 0;  // which sheet a close callback belongs to
    bool updating_ = false;
    bool again_ = false;
    std::shared_ptr<WindowSheets*> alive_ = std::make_shared<WindowSheets*>(this);
    Subscription subscription_;
    Subscription serverSubscription_;  // the key sheet's request
    Subscription notesSubscription_;  // the naming sheet's request
    ViewSignals signals_;                       // the main window's
    std::unique_ptr<ViewSignals> sheetSignals_;  // the shown sheet's
};

}  // namespace welmora
