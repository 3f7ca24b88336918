#pragma once
// The PDF maker of the window: lays the page out in an offscreen 816 x 1056 web view (a US
// Letter page at 96 dots per inch) and prints it to a PDF file in a private temporary folder,
// whose bytes go to the caller on the main thread. The folder is removed when the job ends,
// fails or is abandoned for a newer one. Main thread only.
#include "app/model/pdf_maker.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace welmora {

// `tempParent` is where the private folders are made; the system's temporary folder when absent.
std::shared_ptr<PdfMaker> makeWebPdfMaker(std::optional<std::filesystem::path> tempParent = std::nullopt);

}  // namespace welmora
