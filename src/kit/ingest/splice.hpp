#pragma once
// Ingest rewrites page text with the shared splice (see kit/support/text.hpp).
#include "kit/support/text.hpp"

namespace welmora::WebIngest {

using Replacement = text::Replacement;
using text::splice;

}  // namespace welmora::WebIngest
