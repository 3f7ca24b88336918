#pragma once
// Column and row spans of a table's cells, decided from the cells' source extents and contents:
// a cell with nothing between two adjacent pipes widens the nearest earlier real cell of its row;
// a cell holding only "^" joins the nearest cell above it in its column.
#include <cmark-gfm.h>

#include <cstddef>
#include <vector>

namespace welmora {

struct CellSpan {
    int columns = 1;  // 0: the cell is covered by an earlier cell of its row
    int rows = 1;     // 0: the cell is covered by a cell above it
};

// One entry per cell, rows in order (the head row first); `columnCount` is the table's width.
using TableSpans = std::vector<std::vector<CellSpan>>;
TableSpans tableSpans(cmark_node* table, std::size_t columnCount);

}  // namespace welmora
