#pragma once
// The figures a benchmark prints of its rounds' measures.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace welmora {

// The middle measure (of an even count, the upper of the two middle ones).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The measure below which `fraction` of them lie (1.0: the largest); 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

}  // namespace welmora
