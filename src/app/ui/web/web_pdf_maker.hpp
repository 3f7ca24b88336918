#pragma once
// The PDF maker of the window: lays the page out in an offscreen web view the size of the paper
// of the user's locale (LC_PAPER: A4, or US Letter where that is the custom, at 96 dots per inch)
// and prints it on that paper to a PDF file in a private temporary folder, whose bytes go to the
// caller on the main thread. The folder is removed when the job ends,
// fails or is abandoned for a newer one. Main thread only.
#include "app/model/pdf_maker.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace welmora {

// `tempParent` is where the private folders are made; the system's temporary folder when absent.
std::shared_ptr<PdfMaker> makeWebPdfMaker(std::optional<std::filesystem::path> tempParent = std::nullopt);

}  // namespace welmora
