// Tables: their head and body, the columns' alignment and the cells' spans.
#include "kit/markdown/html_walker.hpp"

namespace welmora::html_walk {

// Leaving the table resets its alignments and spans, so a cell met after the table ends finds no
// alignments and is not written.
void Walker::visitTable(cmark_node* node, bool entering) {
    if (!entering) {
        tableColumnAlignments_.reset();
        tableSpans_.clear();
        html_ += "</table>\n</div>\n";
        return;
    }
    html_ += "<div class=\"welmora-table\">\n<table>\n";
    // Alignments and spans are worked out once for the whole table; spans are indexed by row, then
    // by column, with the head row as row 0.
    tableColumnAlignments_ = MarkdownParser::tableAlignments(node);
    tableSpans_ = tableSpans(node, tableColumnAlignments_->size());
    // tableRow_ counts every row, head included, and is advanced as each row is left.
    tableRow_ = 0;
}

void Walker::visitTableRow(cmark_node* node, bool entering) {
    const bool head = MarkdownParser::isTableHeaderRow(node);
    if (entering) {
        if (head) {
            html_ += "<thead>\n<tr>\n";
            inTableHead_ = true;
        } else {
            cmark_node* previous = cmark_node_previous(node);
            // "<tbody>" opens before the first body row, which is either the table's first row (no
            // head row before it) or the row right after the head row.
            if (previous == nullptr || MarkdownParser::isTableHeaderRow(previous)) html_ += "<tbody>\n";
            html_ += "<tr>\n";
        }
        currentTableColumn_ = 0;
        return;
    }
    if (head) {
        inTableHead_ = false;
        html_ += "</tr>\n</thead>\n";
    } else {
        html_ += "</tr>\n";
        // The last row of the table closes the body.
        if (cmark_node_next(node) == nullptr) html_ += "</tbody>\n";
    }
    ++tableRow_;
}

bool Walker::visitTableCell(cmark_node* /*cell*/, bool entering) {
    if (!entering) {
        // A cell that was skipped on entering wrote no opening tag, so leaving it writes nothing.
        if (!cellOpen_) return true;
        cellOpen_ = false;
        closeScope();
        html_ += inTableHead_ ? "</th>\n" : "</td>\n";
        return true;
    }
    // The column advances for skipped cells as well, so it stays the cell's position in its source
    // row.
    const std::size_t column = currentTableColumn_++;
    if (!tableColumnAlignments_ || column >= tableColumnAlignments_->size()) return false;
    CellSpan span;
    if (tableRow_ < tableSpans_.size() && column < tableSpans_[tableRow_].size()) span = tableSpans_[tableRow_][column];
    // A cell whose span has zero rows or zero columns is left out; answering false keeps its
    // children from being walked.
    if (span.columns == 0 || span.rows == 0) return false;
    html_ += inTableHead_ ? "<th" : "<td";
    switch ((*tableColumnAlignments_)[column]) {
        case TableAlignment::left: html_ += " align=\"left\""; break;
        case TableAlignment::center: html_ += " align=\"center\""; break;
        case TableAlignment::right: html_ += " align=\"right\""; break;
        case TableAlignment::none: break;
    }
    // A span of 1 writes no attribute; rows = 2 writes rowspan="2".
    if (span.rows > 1) html_ += " rowspan=\"" + std::to_string(span.rows) + "\"";
    if (span.columns > 1) html_ += " colspan=\"" + std::to_string(span.columns) + "\"";
    html_ += '>';
    cellOpen_ = true;
    // Inline raw HTML left open inside the cell is closed by closeScope() before "</td>" or
    // "</th>".
    openScope();
    return true;
}

}  // namespace welmora::html_walk
