#pragma once
// The column layout of the fax display as the settings keep it: 22 pairs of
// name and width, each item followed by a comma.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace telquin {

inline constexpr int kFaxDisplayColumns = 22;

struct FaxColumn {
  std::string name;
  int16_t width = 0;
};
using FaxColumnLayout = std::array<FaxColumn, kFaxDisplayColumns>;

// The layout used when the setting is absent or empty (no comma after the
// last width).
const std::string& BuiltInFaxColumns();

// Fills columns from a layout text, column 0 first: items 2i and 2i+1 give
// column i its name and width (leading number, rounded to 16 bits). Columns
// already filled stay filled when it fails: error 9 "Subscript out of range"
// when the text has fewer than 44 items, error 6 "Overflow" for a width
// beyond 16 bits. Items past the 44th are ignored.
void ApplyFaxColumns(const std::string& text, FaxColumnLayout& columns);

// "name0,width0,...,name21,width21," as the panel writes it back.
std::string FaxColumnsText(const FaxColumnLayout& columns);

}  // namespace telquin
