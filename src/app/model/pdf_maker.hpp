#pragma once
// What lays a page out and prints it to PDF for the model's note export. The application's maker
// uses an offscreen web view; tests give a fake one.
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace welmora {

class PdfMaker {
public:
    // The PDF's bytes, or why there are none.
    struct Failure {
        std::string message;
    };
    using Result = std::variant<std::string, Failure>;

    virtual ~PdfMaker() = default;
    // Starts laying out `html`, whose relative addresses (images, links) lead into `baseFolder`,
    // and returns at once. The page is printed once its scripts have run and, where it sets
    // window.welmoraPrintReady to a promise, once that settled (the page draws what it must). `done` is called later on the main thread, at most once. A new call
    // abandons the one in flight: its `done` may then never be called.
    virtual void make(std::string html, std::filesystem::path baseFolder, std::function<void(Result)> done) = 0;
};

}  // namespace welmora
