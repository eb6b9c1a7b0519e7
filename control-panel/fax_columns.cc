/*
 * Converts the fax column layout between its comma-separated settings text and an array of names
 * and widths. ApplyFaxColumns splits the whole text first and then fills the columns in order;
 * FaxColumnsText joins them again without quoting, so a name must not contain a comma.
 */
#include "fax_columns.h"

#include <vector>

#include "app_error.h"
#include "panel_text.h"

namespace telquin {

const std::string& BuiltInFaxColumns() {
  static const std::string text =
      "Company,20,Phone,14,From,15,Date,12,Time,7,Status,20,Retries,8,"
      "Pages,7,PagesSent,13,Fax ID,8,Speed,0,Resolution,0,Duration,0,"
      "HangupCode,0,Subject,0,ToName,0,RemoteID,0,Port,0,UserData,0,"
      "Priority,10,Queue,0,Comments,0";
  return text;
}

void ApplyFaxColumns(const std::string& text, FaxColumnLayout& columns) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // A count of npos takes the rest of the text: "A,5," splits into "A", "5" and an empty last
    // item.
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  auto item = [&](size_t index) -> const std::string& {
    // Checked on use rather than up front, so the columns before the gap are already filled when
    // this throws.
    if (index >= items.size())
      throw AppError(kSubscriptOutOfRange, "Subscript out of range: the fax column layout has " +
                                               std::to_string(items.size()) + " items, " +
                                               std::to_string(kFaxDisplayColumns * 2) +
                                               " are needed");
    return items[index];
  };
  for (size_t i = 0; i < kFaxDisplayColumns; ++i) {
    columns[i].name = item(2 * i);
    try {
      columns[i].width = RoundToInteger16(LeadingNumber(item(2 * i + 1)));
    } catch (const AppError& error) {
      // Only an overflow is reworded to name the column; other errors pass on unchanged.
      if (error.number() != kOverflow)
        throw;
      throw AppError(kOverflow, "Overflow: the width '" + item(2 * i + 1) + "' of fax column " +
                                    std::to_string(i) + " is beyond 16 bits");
    }
  }
}

std::string FaxColumnsText(const FaxColumnLayout& columns) {
  std::string text;
  for (const FaxColumn& column : columns)
    text += column.name + "," + std::to_string(column.width) + ",";
  return text;
}

}  // namespace telquin
