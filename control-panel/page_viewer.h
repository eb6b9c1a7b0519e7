#pragma once
// frmPages: the pages of a fax in a window of their own, page by page,
// fitted to the window or at 100 %. Opens the fax file of the entry
// selected in the fax display, or any fax file, received fax or PDF.
//
// Keys: Page Down / Page Up (or Alt+N / Alt+P) turn the pages, Home and End
// go to the first and last, Alt+F fits the page, Alt+1 shows it at 100 %.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QButtonGroup;
class QLabel;
class QPushButton;
class QScrollArea;
class QTableWidget;

namespace telquin {

class PageImages;

class PageViewer : public QDialog {
  Q_OBJECT

 public:
  explicit PageViewer(QWidget* parent = nullptr);
  ~PageViewer() override;

  // Shows the first page of the file; when it cannot be read the window
  // says why and shows no page. False then.
  bool OpenFile(const QString& path);

  int PageCount() const;
  int CurrentPage() const { return page_; }  // 0-based, -1 when none
  void ShowPage(int index);

  enum class Zoom { kFit, kActual };
  Zoom zoom() const { return zoom_; }
  void SetZoom(Zoom zoom);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Draw();
  void UpdateControls();

  std::unique_ptr<PageImages> pages_;
  QImage* image_ = nullptr;
  int page_ = -1;
  Zoom zoom_ = Zoom::kFit;
  QLabel* lblPage_;
  QPushButton* cmdPrevious_;
  QPushButton* cmdNext_;
  QPushButton* cmdFit_;
  QPushButton* cmdActual_;
  QButtonGroup* zoom_group_;
  QScrollArea* scrPage_;
  QLabel* imgPage_;
};

// Where "Open Fax File..." asks for a file; tests answer it. Returns the
// previous picker.
using FaxFilePicker = std::function<QString(QWidget* parent, const QString& start_folder)>;
FaxFilePicker SetFaxFilePicker(FaxFilePicker picker);

// The fax display's entries to the viewer: "View Pages" (Enter, or the
// context menu) on the selected entry, whose fax file `selected_fax_file`
// names ("" when none is selected; it may throw AppError), and "Open Fax
// File..." for a received fax or any other.
void AddPageViewerActions(QTableWidget* display, std::function<std::string()> selected_fax_file);

}  // namespace telquin
