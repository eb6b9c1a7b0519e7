#pragma once
// The Test tab: a numbered ruler text laid out as the server lays out fax
// pages, printed on a printer (best fit) or queued as the test fax job
// "TelquinTest" in the run directory.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_error.h"
#include "image_control.h"
#include "page.h"

class QLineEdit;
class QPrinter;
class QWidget;

namespace telquin {

// The number of the error a cancelled printer dialog raises.
inline constexpr long kPrintCancelled = 32755;
// Rows 0 to 9999.
inline constexpr int kTestTextRows = 10000;

// Part 2 of a path is its file name (after the last "/"); part 3 the path
// with every occurrence of that name removed, i.e. its folder with the
// trailing "/". Other parts give "".
std::string FilePart(const std::string& path, int part);

// The test text for the values of txtRows and txtCols: a buffer of rows 0 to
// 9999, rows 0 to rows - 1 filled with the numbered ruler. Throws AppError
// (9 when rows pass the buffer, 6 on overflow).
std::vector<std::string> BuildTestText(const std::string& rows_text, const std::string& cols_text);

// Sets up the printer before a print job. select_printer: the user chooses
// (the printer dialog). Returns false when the user cancelled.
using PrinterChooser = std::function<bool(QPrinter& printer, QWidget* parent, bool select_printer)>;
// The overlay file dialog: returns the chosen file, or start_file when cancelled.
using OverlayPicker = std::function<QString(QWidget* parent, const QString& start_file,
                                            const QString& start_folder, const QString& filter)>;
// Each setter returns the one it replaces; an empty one restores the desktop's.
PrinterChooser SetPrinterChooser(PrinterChooser chooser);
OverlayPicker SetOverlayPicker(OverlayPicker picker);

// The image control's printer on QPrinter: the printable area is the clip
// box, the image is drawn into the target rectangle in printer dots.
class QtImagePrinter : public ImagePrinter {
 public:
  explicit QtImagePrinter(QWidget* parent);
  ~QtImagePrinter() override;
  void StartDoc(bool select_printer) override;
  PrinterContext& Context() override;
  void PrintImage(const ImageSnapshot& image, const ClipBox& target) override;
  void EndDoc() override;

 private:
  class Job;
  QWidget* parent_;
  std::unique_ptr<Job> job_;
};

// The fields of the main window the test form reads.
struct TestFormFields {
  QLineEdit* txtPhoneNumber = nullptr;
  QLineEdit* txtRows = nullptr;
  QLineEdit* txtCols = nullptr;
  QLineEdit* txtOverlay = nullptr;
  QLineEdit* txtLeft = nullptr;
  QLineEdit* txtTop = nullptr;
  QLineEdit* txtCPI = nullptr;
  QLineEdit* txtWideCPI = nullptr;
  QLineEdit* txtLPI = nullptr;
  QLineEdit* txtFont = nullptr;
};

class TestForm : public QObject {
  Q_OBJECT

 public:
  using ErrorBox =
      std::function<void(const std::string& procedure, const std::string& step, const AppError&)>;

  // save_settings stores the window's fields (SaveFormDefaults).
  TestForm(QWidget* window, TestFormFields fields, std::function<void()> save_settings,
           ErrorBox error_box);
  ~TestForm() override;

  bool CreateText(std::vector<std::string>& buffer);
  bool CreateTestFile();
  void PrintImageBestFit();

  void cmdPrint_Click();
  void cmdFax_Click();
  void cmdOverlay_Click();

  ImageControl& imcForm() { return *imcForm_; }
  ImageControl& imcText() { return *imcText_; }
  ImageControl& imcMain() { return *imcMain_; }

 private:
  QWidget* window_;
  TestFormFields fields_;
  std::function<void()> save_settings_;
  ErrorBox error_box_;
  std::unique_ptr<ImageControl> imcForm_, imcText_, imcMain_;
  std::unique_ptr<PageControls> controls_;
  std::unique_ptr<PageReporter> reporter_;
};

}  // namespace telquin
