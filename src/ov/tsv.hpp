#pragma once

// The compact text form of a statistics envelope: tab-separated lines in
// place of JSON objects, so that the column names are written once per
// block rather than once per cell. A report of thousands of rows takes about
// half the bytes, and an assistant reads it as a table.
//
//   Status: OK<TAB>Description: <TAB>Time elapsed (ms): 12<TAB>OV Version: 19.2
//   # <block> (<N> rows)       or (null), or (<K> of <N> rows) when cut
//   <column><TAB><column>...   the block's columns; none for a null or empty block
//   <cell><TAB><cell>...       one line per row; (null) for a null row
//
// Blocks and columns come in byte order, as in the JSON form; a row without
// one of the columns has an empty cell there. Every text (cells, names, the
// Result fields) has its tabs, line feeds, carriage returns and backslashes
// written as \t, \n, \r and \\, a cell reading exactly "(null)" as \(null),
// and bytes that are not UTF-8 as U+FFFD; every line ends with a line feed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/envelope.hpp"

namespace kestrova::ov {

// The whole envelope in the compact form.
std::string toTSV(const OvStatsResponse& r);
// With the JSON form's size hint (jsonSizeHint), when the caller has it.
std::string toTSV(const OvStatsResponse& r, size_t jsonHint);

// The parts of the form, for a writer that keeps only some of the rows.
void appendTsvText(std::string& out, std::string_view text);
size_t tsvTextSize(std::string_view text);
void appendTsvResult(std::string& out, const OvResult& r, std::string_view description);
// `kept`: the number of rows shown when the block was cut.
void appendTsvBlockLine(std::string& out, std::string_view name, const json::RowList& rows,
                        std::optional<size_t> kept = std::nullopt);
// The column line; nothing for a null or empty block.
void appendTsvColumns(std::string& out, const json::RowList& rows);
// The row lines. With `ends`, records where each line ends (its offset in
// `out`) and stops after the first line that ends more than `budget` bytes
// past where the rows started; whether every row was written.
bool appendTsvRows(std::string& out, const json::RowList& rows, size_t budget = 0,
                   std::vector<size_t>* ends = nullptr);

}  // namespace kestrova::ov
