/*
 * Works out, for each table row in order, a CellSpan for every cell, from the cells' source
 * positions and text. Each row takes two passes over its cells. First, cells between adjacent
 * pipes are folded into the nearest earlier real cell of the row. Then cells holding "^" extend
 * the nearest cell above them in the same column. The second pass reads the spans of rows already
 * finished, so rows must be handled top to bottom.
 */
#include "kit/markdown/table_spans.hpp"

#include "kit/markdown/node_literal.hpp"
#include "kit/support/text.hpp"

#include <utility>

namespace welmora {
namespace {

// A positioned cell (start line not 0) whose end column comes before its start column is treated
// as empty space between adjacent pipes.
bool isAdjacentPipeCell(cmark_node* cell) {
    return cmark_node_get_start_line(cell) != 0 && cmark_node_get_end_column(cell) < cmark_node_get_start_column(cell);
}

bool isRowSpanMarker(cmark_node* cell) {
    cmark_node* child = cmark_node_first_child(cell);
    // A row marker must have exactly one child, a text node; any other content makes a normal
    // cell.
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
    return text::trimView(MarkdownNode::literal(child)) == "^";
}

}  // namespace

TableSpans tableSpans(cmark_node* table, std::size_t columnCount) {
    // Adjacent pipes widen the nearest earlier real cell of the row; a "^" cell joins the nearest
    // cell above in its column whose row span is not 0.
    TableSpans rows;
    std::vector<bool> columnMarker;
    std::vector<bool> rowMarker;
    for (cmark_node* row = cmark_node_first_child(table); row != nullptr; row = cmark_node_next(row)) {
        std::vector<CellSpan> spans;
        columnMarker.clear();
        rowMarker.clear();
        for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
            // The first cell of a row is never a column marker, so the walk to the left below
            // always finds an anchor cell.
            const bool first = spans.empty();
            columnMarker.push_back(!first && isAdjacentPipeCell(cell));
            // A cell already counted as a column marker is not also tested as a row marker.
            rowMarker.push_back(!columnMarker.back() && isRowSpanMarker(cell));
            spans.push_back({});
        }
        for (std::size_t i = 1; i < spans.size(); ++i) {
            if (!columnMarker[i]) continue;
            spans[i].columns = 0;
            // Walk left past marker cells to the real cell. For example, cells A, "", "" give A
            // columns 3 and the two markers columns 0.
            std::size_t j = i;
            while (j > 0 && columnMarker[j]) --j;
            spans[j].columns += 1;
        }
        // A "^" in the head row is covered (rows 0) but joins nothing; the same holds for one
        // beyond columnCount.
        const bool body = !rows.empty();
        for (std::size_t c = 0; c < spans.size(); ++c) {
            if (!rowMarker[c]) continue;
            spans[c].rows = 0;
            if (!body || c >= columnCount) continue;
            // Search upward and skip covered cells (rows 0), so a chain of markers all extend the
            // same cell. Rows "x", "^", "^" in one column give x rows 3.
            for (std::size_t r = rows.size(); r-- > 0;) {
                if (c < rows[r].size() && rows[r][c].rows > 0) {
                    rows[r][c].rows += 1;
                    break;
                }
            }
        }
        rows.push_back(std::move(spans));
    }
    return rows;
}

}  // namespace welmora
