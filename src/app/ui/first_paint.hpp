#pragma once
// The start-up benchmark's hook. When the environment variable WELMORA_FIRST_PAINT_FILE names a
// file, the application writes the line "first-paint <microseconds>\n" there (atomically) once the
// window's content has painted its first page, where the number is the CLOCK_MONOTONIC time of
// that moment. Without the variable nothing is written. Nothing but the benchmark and the window's
// tests read the file.
#include <filesystem>
#include <functional>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

inline constexpr const char* kFirstPaintFileVariable = "WELMORA_FIRST_PAINT_FILE";

// Writes the line once, on the first call; later calls do nothing.
class FirstPaintReport {
public:
    explicit FirstPaintReport(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    // The file named by the environment variable, if any.
    static FirstPaintReport fromEnvironment();

    void operator()();

private:
    std::optional<std::filesystem::path> file_;
    bool done_ = false;
};

// Calls `fn` once, right after the first frame in which `widget` was drawn on screen.
void afterFirstFrame(GtkWidget* widget, std::function<void()> fn);

}  // namespace welmora
