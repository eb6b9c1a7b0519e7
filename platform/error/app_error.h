#pragma once
// The one error type of the system: a number and a description, printed the
// way the reports print them ("Error # 53 - File not found").

#include <stdexcept>
#include <string>

namespace telquin {

// Classic run-time error numbers.
enum ErrorNumber : long {
  kInvalidProcedureCall = 5,
  kOverflow = 6,
  kSubscriptOutOfRange = 9,
  kDivisionByZero = 11,
  kTypeMismatch = 13,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kInputPastEndOfFile = 62,
  kPermissionDenied = 70,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
  kObjectDoesntSupport = 438,
};

// The classic text of a run-time error number ("" for numbers it doesn't know).
inline const char* ClassicErrorText(long number) {
  switch (number) {
    case kInvalidProcedureCall:
      return "Invalid procedure call or argument";
    case kOverflow:
      return "Overflow";
    case kSubscriptOutOfRange:
      return "Subscript out of range";
    case kDivisionByZero:
      return "Division by zero";
    case kTypeMismatch:
      return "Type mismatch";
    case kBadFileNameOrNumber:
      return "Bad file name or number";
    case kFileNotFound:
      return "File not found";
    case kInputPastEndOfFile:
      return "Input past end of file";
    case kPermissionDenied:
      return "Permission denied";
    case kPathFileAccessError:
      return "Path/File access error";
    case kPathNotFound:
      return "Path not found";
    case kObjectDoesntSupport:
      return "Object doesn't support this property or method";
    default:
      return "";
  }
}

class AppError : public std::runtime_error {
 public:
  AppError(long number, std::string description)
      : std::runtime_error(description), number_(number), description_(std::move(description)) {}
  // A classic error with its classic text.
  explicit AppError(long number) : AppError(number, ClassicErrorText(number)) {}

  long number() const { return number_; }
  const std::string& description() const { return description_; }

 private:
  long number_;
  std::string description_;
};

}  // namespace telquin
