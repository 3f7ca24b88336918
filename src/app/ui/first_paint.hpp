#pragma once
// The start-up benchmark's hook. When the environment variable WELMORA_FIRST_PAINT_FILE names a
// file, the application writes the line "first-paint <microseconds>\n" there (atomically) once the
// window's content has painted its first page, where the number is the CLOCK_MONOTONIC time of
// that moment. Without the variable nothing is written. Nothing but the benchmark and the window's
// tests read the file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

inline constexpr const char* kFirstPaintFileVariable = "WELMORA_FIRST_PAINT_FILE";
// The same for the window's own first frame (header bar and sidebar, before any page): the line
// "first-frame <microseconds>\n" in the file WELMORA_FIRST_FRAME_FILE names.
inline constexpr const char* kFirstFrameFileVariable = "WELMORA_FIRST_FRAME_FILE";

// Writes the line once, on the first call; later calls do nothing.
class FirstPaintReport {
public:
    explicit FirstPaintReport(std::optional<std::filesystem::path> file, std::string label = "first-paint")
        : file_(std::move(file)), label_(std::move(label)) {}
    // The file named by the environment variable, if any; its line begins with `label`.
    static FirstPaintReport fromEnvironment(const char* variable = kFirstPaintFileVariable,
                                            std::string label = "first-paint");

    void operator()();

private:
    std::optional<std::filesystem::path> file_;
    std::string label_;
    bool done_ = false;
};

// Calls `fn` once, right after the first frame in which `widget` was drawn on screen.
void afterFirstFrame(GtkWidget* widget, std::function<void()> fn);

}  // namespace welmora
