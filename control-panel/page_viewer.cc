/*
 * Shows the pages of a fax file in a dialog and hooks that dialog up to the fax table. A menu
 * action or Enter yields a path, ShowViewer makes a PageViewer for it, OpenFile opens the page
 * source and ShowPage decodes one page at a time into image_. Draw turns image_ into the pixmap on
 * screen, and UpdateControls sets the paging buttons from page_. Both read what ShowPage has
 * stored, so they run after it. Zooming and resizing call Draw alone and reuse the decoded page.
 */
#include "page_viewer.h"

#include <QAction>
#include <QButtonGroup>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstring>

#include "app_error.h"
#include "fax_control.h"
#include "page_images.h"
#include "panel_dialogs.h"

namespace telquin {
namespace {

// Hands out a reference to one static picker, so that SetFaxFilePicker can swap what the menu
// action calls. The picker returns "" when the dialog is cancelled.
FaxFilePicker& Picker() {
  static FaxFilePicker picker = [](QWidget* parent, const QString& start) {
    return QFileDialog::getOpenFileName(parent, "Open Fax File", start,
                                        "Fax files (*.fmf *.FMF *.tif *.TIF *.tiff *.pdf *.PDF);;"
                                        "All files (*)");
  };
  return picker;
}

// Enter on the display: item views take the key for themselves.
class EnterKey final : public QObject {
 public:
  EnterKey(QAction* action, QObject* parent) : QObject(parent), action_(action) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // With Shift, Ctrl or Alt held the key falls through to the table as usual.
      if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
          static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
        action_->trigger();
        // True ends the event here, so the table does not act on the same key.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QAction* action_;
};

// The window is not modal and frees itself on closing, so nobody keeps the pointer and several can
// be open. The result of OpenFile is not needed: on a failure the window still opens and shows the
// reason.
void ShowViewer(QWidget* parent, const QString& path) {
  auto* viewer = new PageViewer(parent);
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewer->OpenFile(path);
  viewer->show();
}

}  // namespace

PageViewer::PageViewer(QWidget* parent) : QDialog(parent) {
  setObjectName("frmPages");
  setWindowTitle("Fax Pages");
  setSizeGripEnabled(true);

  cmdPrevious_ = new QPushButton("&Previous", this);
  cmdPrevious_->setObjectName("cmdPrevious");
  cmdPrevious_->setToolTip("Show the previous page (Page Up)");
  cmdNext_ = new QPushButton("&Next", this);
  cmdNext_->setObjectName("cmdNext");
  cmdNext_->setToolTip("Show the next page (Page Down)");
  lblPage_ = new QLabel(this);
  lblPage_->setObjectName("lblPage");
  lblPage_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  cmdFit_ = new QPushButton("&Fit", this);
  cmdFit_->setObjectName("cmdFit");
  cmdFit_->setToolTip("Fit the whole page in the window");
  cmdActual_ = new QPushButton("&100 %", this);
  cmdActual_->setObjectName("cmdActual");
  cmdActual_->setToolTip("Show the page dot for dot");
  for (QPushButton* button : {cmdFit_, cmdActual_})
    button->setCheckable(true);
  zoom_group_ = new QButtonGroup(this);
  zoom_group_->setExclusive(true);
  zoom_group_->addButton(cmdFit_);
  zoom_group_->addButton(cmdActual_);
  // Matches the initial zoom_ of kFit. setChecked emits no clicked signal, so nothing is drawn
  // yet.
  cmdFit_->setChecked(true);
  auto* cmdClose = new QPushButton("&Close", this);
  cmdClose->setObjectName("cmdClose");

  imgPage_ = new QLabel(this);
  imgPage_->setObjectName("imgPage");
  imgPage_->setAlignment(Qt::AlignCenter);
  imgPage_->setBackgroundRole(QPalette::Base);
  scrPage_ = new QScrollArea(this);
  scrPage_->setObjectName("scrPage");
  scrPage_->setWidget(imgPage_);
  // The label keeps the size Draw gives it, and the area scrolls when that is larger than the
  // viewport.
  scrPage_->setWidgetResizable(false);
  scrPage_->setAlignment(Qt::AlignCenter);
  scrPage_->setFocusPolicy(Qt::StrongFocus);
  scrPage_->setAccessibleName("Page image");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cmdPrevious_);
  buttons->addWidget(cmdNext_);
  buttons->addWidget(lblPage_, 1);
  buttons->addWidget(cmdFit_);
  buttons->addWidget(cmdActual_);
  buttons->addWidget(cmdClose);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(scrPage_, 1);

  connect(cmdPrevious_, &QPushButton::clicked, this, [this] { ShowPage(page_ - 1); });
  connect(cmdNext_, &QPushButton::clicked, this, [this] { ShowPage(page_ + 1); });
  connect(cmdFit_, &QPushButton::clicked, this, [this] { SetZoom(Zoom::kFit); });
  connect(cmdActual_, &QPushButton::clicked, this, [this] { SetZoom(Zoom::kActual); });
  connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);
  // These shortcuts work whichever child of the window has the focus. They need no range checks:
  // with no file open, End asks for page -1, which ShowPage ignores.
  struct Key {
    QKeySequence keys;
    std::function<void()> action;
  } const keys[] = {
      {Qt::Key_PageDown, [this] { ShowPage(page_ + 1); }},
      {Qt::Key_PageUp, [this] { ShowPage(page_ - 1); }},
      {Qt::Key_Home, [this] { ShowPage(0); }},
      {Qt::Key_End, [this] { ShowPage(PageCount() - 1); }},
  };
  for (const Key& key : keys) {
    auto* shortcut = new QShortcut(key.keys, this);
    connect(shortcut, &QShortcut::activated, this, key.action);
  }
  resize(720, 860);
  UpdateControls();
  scrPage_->setFocus();
}

// Defined here because the header only declares PageImages, and destroying pages_ needs the full
// type. image_ is a raw owning pointer and has to be deleted by hand.
PageViewer::~PageViewer() {
  delete image_;
}

bool PageViewer::OpenFile(const QString& path) {
  // The old file goes before the new one is opened, so a failure cannot leave a page of the
  // earlier file on show.
  pages_.reset();
  delete image_;
  image_ = nullptr;
  page_ = -1;
  setWindowTitle("Fax Pages - " + QFileInfo(path).fileName());
  try {
    pages_ = OpenPageImages(path.toStdString());
  } catch (const AppError& error) {
    lblPage_->setText("Cannot show the pages: " + QString::fromStdString(error.description()));
    imgPage_->clear();
    imgPage_->adjustSize();
    UpdateControls();
    return false;
  }
  ShowPage(0);
  // A file without pages leaves page_ at -1, which gives false.
  return page_ == 0;
}

int PageViewer::PageCount() const {
  return pages_ ? pages_->PageCount() : 0;
}

// Ignores an index outside 0 to PageCount() - 1 and the page already on show. A current page whose
// decoding failed has no image_, so asking for it again retries it.
void PageViewer::ShowPage(int index) {
  if (!pages_ || index < 0 || index >= PageCount() || (index == page_ && image_ != nullptr))
    return;
  try {
    const PageImage page = pages_->Page(index);
    QImage image(page.width, page.height, QImage::Format_Grayscale8);
    // Copied row by row because QImage pads each row to a multiple of 4 bytes, while the source
    // rows are packed: a width of 1726 takes 1728 bytes per row in the image.
    for (int y = 0; y < page.height; ++y)
      std::memcpy(image.scanLine(y), &page.grey[size_t(y) * page.width], size_t(page.width));
    if (page.x_dpi > 0) {
      // Dots per inch become dots per metre: 204 / 0.0254 is about 8031.5, stored as 8031.
      image.setDotsPerMeterX(static_cast<int>(page.x_dpi / 0.0254));
      image.setDotsPerMeterY(static_cast<int>(page.y_dpi / 0.0254));
    }
    delete image_;
    image_ = new QImage(std::move(image));
    page_ = index;
    lblPage_->setText(QString("Page %1 of %2").arg(index + 1).arg(PageCount()));
  } catch (const AppError& error) {
    // The unreadable page still becomes the current one, so Previous and Next can step past it.
    page_ = index;
    delete image_;
    image_ = nullptr;
    lblPage_->setText(QString("Page %1 of %2 cannot be shown: %3")
                          .arg(index + 1)
                          .arg(PageCount())
                          .arg(QString::fromStdString(error.description())));
  }
  Draw();
  UpdateControls();
}

void PageViewer::SetZoom(Zoom zoom) {
  zoom_ = zoom;
  (zoom == Zoom::kFit ? cmdFit_ : cmdActual_)->setChecked(true);
  Draw();
}

// Only the fitted page depends on the window size; at 100 % the scroll area adapts by itself.
void PageViewer::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (zoom_ == Zoom::kFit)
    Draw();
}

void PageViewer::Draw() {
  if (image_ == nullptr) {
    imgPage_->clear();
    imgPage_->adjustSize();
    return;
  }
  QPixmap pixmap = QPixmap::fromImage(*image_);
  if (zoom_ == Zoom::kFit) {
    // Four pixels less than the viewport each way, so the fitted page does not call up scroll
    // bars. A viewport of 700 x 800 leaves 696 x 796, and a page of 1728 x 2200 then becomes about
    // 625 x 796.
    const QSize room = scrPage_->viewport()->size() - QSize(4, 4);
    if (room.width() > 0 && room.height() > 0)
      pixmap = pixmap.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  imgPage_->setPixmap(pixmap);
  // The scroll area does not size its widget, so without this the label would keep the previous
  // page's size.
  imgPage_->resize(pixmap.size());
  imgPage_->setAccessibleName(lblPage_->text());
}

// Call after lblPage_ has its new text, which is copied here for screen readers. With three pages
// and page_ at 2, Next is off; with page_ at -1 both buttons are off.
void PageViewer::UpdateControls() {
  cmdPrevious_->setEnabled(page_ > 0);
  cmdNext_->setEnabled(page_ >= 0 && page_ + 1 < PageCount());
  scrPage_->setAccessibleDescription(lblPage_->text());
}

// The picker must be callable: it is stored as given, and calling an empty std::function throws.
FaxFilePicker SetFaxFilePicker(FaxFilePicker picker) {
  FaxFilePicker old = std::move(Picker());
  Picker() = std::move(picker);
  return old;
}

void AddPageViewerActions(QTableWidget* display, std::function<std::string()> selected_fax_file) {
  auto* view = new QAction("&View Pages", display);
  view->setObjectName("mnuViewPages");
  view->setToolTip("Show the pages of the selected fax (Enter)");
  // The selection is asked for on each trigger, not when the action is made. With display as the
  // context object, the connection ends when the table is destroyed.
  QObject::connect(view, &QAction::triggered, display, [display, selected_fax_file] {
    QWidget* window = display->window();
    std::string path;
    try {
      path = selected_fax_file();
    } catch (const AppError& error) {
      ShowMessage(window, {"View Pages", QString::fromStdString(error.description()),
                           QMessageBox::Warning, QMessageBox::Ok});
      return;
    }
    if (path.empty()) {
      ShowMessage(window,
                  {"View Pages", "Select a fax first.", QMessageBox::Information, QMessageBox::Ok});
      return;
    }
    ShowViewer(window, QString::fromStdString(path));
  });
  auto* open = new QAction("&Open Fax File...", display);
  open->setObjectName("mnuOpenFaxFile");
  open->setToolTip("Show the pages of a received fax or of any fax file");
  QObject::connect(open, &QAction::triggered, display, [display] {
    const QString path = Picker()(display->window(), QString::fromStdString(FaxSpoolFolder()));
    if (!path.isEmpty())
      ShowViewer(display->window(), path);
  });
  // The filter triggers the same action as the menu, so both take one path. The table owns the
  // filter and the two actions.
  display->installEventFilter(new EnterKey(view, display));
  display->addAction(view);
  display->addAction(open);
  display->setContextMenuPolicy(Qt::ActionsContextMenu);
}

}  // namespace telquin
