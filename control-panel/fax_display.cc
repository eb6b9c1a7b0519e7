/*
 * Keeps a table, its tabs and a modem list in step with one fax control. Open creates the control,
 * ties its callbacks and event descriptor into Qt's event loop and starts the timer; until then
 * settings are only remembered and there is nothing to draw. shown_log_ holds the log the user
 * chose, and both Refresh and the clearing of a log put the control back on it before they read. A
 * double click makes a round trip: eventFilter passes it to the control, whose callback runs
 * fxmDisplay_DblClick. Column widths are kept in characters in columns_ and turned into pixels for
 * the table.
 */
#include "fax_display.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QListWidget>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "page_viewer.h"
#include "panel_dialogs.h"
#include "panel_text.h"

namespace telquin {
namespace {

constexpr int kDefaultRefreshMs = 1000;
constexpr int kPortsRemovedBeforeDetection = 10;
// Rows read beyond those in view, so short scrolls find them filled.
constexpr int kPageRows = 100;
// Counted in CharWidth units like the stored widths: with digits 8 pixels wide the column takes
// 112 pixels.
constexpr int kServerColumnWidth = 14;
// Room above and below a row's text (pixels).
constexpr int kRowPadding = 6;

}  // namespace

FaxDisplay::FaxDisplay(QTabBar* tbsFax, QTableWidget* fxmDisplay, QListWidget* lstFaxPort,
                       ErrorBox error_box, QObject* parent)
    : QObject(parent),
      tbsFax_(tbsFax),
      fxmDisplay_(fxmDisplay),
      lstFaxPort_(lstFaxPort),
      error_box_(std::move(error_box)) {
  ApplyFaxColumns(BuiltInFaxColumns(), columns_);
  fxmDisplay_->setSelectionBehavior(QAbstractItemView::SelectRows);
  fxmDisplay_->setSelectionMode(QAbstractItemView::SingleSelection);
  // One line of text per fax: rows as high as the text, not the header's
  // default, and no wrapping into a second line.
  fxmDisplay_->setWordWrap(false);
  fxmDisplay_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The style's own minimum could be taller than the text and would override the row height set
  // next.
  fxmDisplay_->verticalHeader()->setMinimumSectionSize(1);
  fxmDisplay_->verticalHeader()->setDefaultSectionSize(fxmDisplay_->fontMetrics().height() +
                                                       kRowPadding);
  // Mouse events of an item view arrive at its viewport, so that is where the filter sits. The
  // addresses are kept because eventFilter must not ask the widgets for them during destruction.
  display_viewport_ = fxmDisplay_->viewport();
  ports_viewport_ = lstFaxPort_->viewport();
  fxmDisplay_->viewport()->installEventFilter(this);
  lstFaxPort_->viewport()->installEventFilter(this);
  connect(tbsFax_, &QTabBar::currentChanged, this, &FaxDisplay::tbsFax_Click);
  connect(fxmDisplay_, &QTableWidget::currentCellChanged, this, [this](int row) {
    if (fax_ != nullptr)
      fax_->SetLogIndex(row);
  });
  connect(fxmDisplay_->horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int index, int, int size) {
            // Widths the user drags are kept in the control's units.
            if (applying_widths_ || index < 0 || index >= kFaxDisplayColumns || size <= 0)
              return;
            // Pixels go back to whole characters, halves away from zero: 100 pixels at 8 per digit
            // is 12.5 and is kept as 13. The cap keeps the result within int16_t.
            columns_[index].width =
                static_cast<int16_t>(std::min(32767L, std::lround(double(size) / CharWidth())));
            if (fax_ != nullptr)
              fax_->SetColWidth(static_cast<int16_t>(index), columns_[index].width);
          });
  AddPageViewerActions(fxmDisplay_, [this]() -> std::string {
    const int row = fxmDisplay_->currentRow();
    return fax_ == nullptr || row < 0 ? std::string() : fax_->LogFaxFile(row);
  });
  refresh_ = new QTimer(this);
  refresh_->setObjectName("tmrFaxDisplay");
  refresh_->setInterval(kDefaultRefreshMs);
  connect(refresh_, &QTimer::timeout, this, &FaxDisplay::Refresh);
  // Rows scrolled into view are read as they come.
  connect(fxmDisplay_->verticalScrollBar(), &QScrollBar::valueChanged, this, &FaxDisplay::Refresh);
}

FaxDisplay::~FaxDisplay() {
  if (detecting_)
    QApplication::restoreOverrideCursor();
}

void FaxDisplay::Open() {
  if (fax_ != nullptr)
    return;
  // The control stays in a local until its callbacks and log are set, so an exception here leaves
  // fax_ null and Open can be called again.
  std::unique_ptr<FaxControl> fax = CreateFaxControl(FaxControlRole::kDisplay);
  fax->OnDblClick([this] { fxmDisplay_DblClick(); });
  fax->OnConfigurationDone([this] { fxmDisplay_ConfigurationDone(); });
  fax->SetLog(static_cast<int16_t>(std::clamp(shown_log_ < 0 ? 0 : shown_log_, 0, 3)));
  fax_ = std::move(fax);
  events_ = new QSocketNotifier(fax_->EventDescriptor(), QSocketNotifier::Read, this);
  // An exception must not escape into Qt's event loop, so errors from the control end in the error
  // box here.
  connect(events_, &QSocketNotifier::activated, this, [this] {
    try {
      fax_->ProcessEvents();
    } catch (const AppError& error) {
      error_box_("ProcessEvents", "", error);
    }
  });
  // Before now the layout could reach only the table; this second pass gives the control its names
  // and widths too.
  SetColumns(columns_);
  refresh_->start();
}

int FaxDisplay::Log() const {
  return fax_ != nullptr ? fax_->Log() : std::max(shown_log_, 0);
}

void FaxDisplay::SetLog(int log) {
  // shown_log_ changes only after the number has been accepted, so a refused log leaves the
  // display on the one it had.
  if (fax_ != nullptr)
    fax_->SetLog(static_cast<int16_t>(log));  // refuses what is no log
  else if (log < 0 || log > 4)
    throw AppError(kInvalidProcedureCall,
                   "Invalid procedure call or argument: fax log " + std::to_string(log));
  shown_log_ = log;
  Refresh();
}

int FaxDisplay::CharWidth() const {
  // A digit's width: dates, times and numbers fill most columns.
  return std::max(1, fxmDisplay_->fontMetrics().horizontalAdvance(QLatin1Char('0')));
}

void FaxDisplay::SetColumns(const FaxColumnLayout& columns) {
  // Open passes columns_ itself, so argument and member may be the same object; assigning it to
  // itself leaves it as it was.
  columns_ = columns;
  QStringList names;
  for (const FaxColumn& column : columns_)
    names << QString::fromStdString(column.name);
  // A queue shared by several servers adds a column naming the server that
  // submitted each fax; it is not part of the stored layout.
  const bool shared = SharedFaxStore();
  if (shared)
    names << QStringLiteral("Server");
  fxmDisplay_->setColumnCount(kFaxDisplayColumns + (shared ? 1 : 0));
  fxmDisplay_->setHorizontalHeaderLabels(names);
  if (shared)
    fxmDisplay_->setColumnWidth(kFaxDisplayColumns, kServerColumnWidth * CharWidth());
  // Widths count average characters; 0 hides the column.
  applying_widths_ = true;
  // Setting a width makes the header report a resize. While applying_widths_ is set the handler
  // ignores it, so stored widths are not recomputed from pixels. The Server column needs no such
  // guard, as its index 22 is outside the range the handler accepts.
  for (int i = 0; i < kFaxDisplayColumns; ++i) {
    const int width = columns_[i].width;
    fxmDisplay_->setColumnHidden(i, width <= 0);
    if (width > 0)
      fxmDisplay_->setColumnWidth(i, width * CharWidth());
    if (fax_ != nullptr) {
      fax_->SetColName(static_cast<int16_t>(i), columns_[i].name);
      fax_->SetColWidth(static_cast<int16_t>(i), columns_[i].width);
    }
  }
  applying_widths_ = false;
}

void FaxDisplay::ReadColumns(FaxColumnLayout& columns) const {
  columns = columns_;
}

void FaxDisplay::ChooseInitialLog() {
  if (fax_ == nullptr)
    return;
  fax_->SetLog(kFaxLogFailed);
  if (fax_->LogEntries() == 0)
    fax_->SetLog(kFaxLogCompleted);
  if (fax_->LogEntries() == 0)
    fax_->SetLog(kFaxLogPending);
  // Pending is kept even when it is empty too. The choice is read back from the control so that
  // Refresh does not switch away from it.
  shown_log_ = fax_->Log();
  fax_->SetLogIndex(-1);
  Refresh();
}

void FaxDisplay::FillModemList() {
  if (fax_ == nullptr)
    return;
  for (int16_t i = 0; i < fax_->DeviceCount(); ++i)
    lstFaxPort_->addItem(QString::fromStdString(fax_->Devices(i)));
}

void FaxDisplay::SetRefreshInterval(int milliseconds) {
  if (milliseconds <= 0) {
    refresh_->stop();
    return;
  }
  // Before Open the interval is only stored; Open starts the timer with it.
  refresh_->setInterval(milliseconds);
  if (fax_ != nullptr)
    refresh_->start();
}

void FaxDisplay::Refresh() {
  if (fax_ == nullptr)
    return;
  int32_t count = 0;
  int first = 0;
  std::vector<std::vector<std::string>> rows;
  try {
    // shown_log_ is -1 until a log has been chosen, and then the control's own log is left alone.
    // Otherwise the control is brought back, since control() lets other code change it.
    if (fax_->Log() != shown_log_ && shown_log_ >= 0)
      fax_->SetLog(static_cast<int16_t>(shown_log_));
    count = fax_->LogEntries();
    // Only the rows in view (and a screen either side) are read: a log
    // holds a year of faxes.
    const int top = std::max(0, fxmDisplay_->rowAt(0));
    const int in_view =
        std::max(1, fxmDisplay_->viewport()->height() /
                        std::max(1, fxmDisplay_->verticalHeader()->defaultSectionSize()));
    // With row 200 on top, 30 rows in view and 250 entries, first is 170 and wanted is the smaller
    // of 160 and 80, so rows 170 to 249 are read. An empty log gives first 0 and wanted 0.
    first = std::clamp(top - in_view, 0, std::max(0, static_cast<int>(count) - 1));
    const int wanted = std::min<int>(kPageRows + 2 * in_view, static_cast<int>(count) - first);
    rows = fax_->LogRows(first, std::max(0, wanted));
  } catch (const AppError& error) {
    // The timer would raise the same box every second: the table keeps
    // what it showed, and the reason goes to the terminal.
    std::fprintf(stderr, "Telquin: the fax display cannot read the fax store: %s\n",
                 error.description().c_str());
    return;
  }
  const int selected = fax_->LogIndex();
  // The table has a row for each entry although few are read, so the scroll bar spans the whole
  // log. Rows outside the batch keep their old text, or stay blank, until they are scrolled into
  // view.
  if (fxmDisplay_->rowCount() != count)
    fxmDisplay_->setRowCount(count);
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<std::string>& cells = rows[r];
    const int row = first + static_cast<int>(r);
    for (int c = 0; c < fxmDisplay_->columnCount(); ++c) {
      const QString text = c < static_cast<int>(cells.size())
                               ? QString::fromStdString(DisplayText(cells[c]))
                               : QString();
      // Items are reused and touched only when the text differs, which spares the table needless
      // repaints on each tick. A column the control gave no cell for is emptied.
      QTableWidgetItem* item = fxmDisplay_->item(row, c);
      if (item == nullptr)
        fxmDisplay_->setItem(row, c, new QTableWidgetItem(text));
      else if (item->text() != text)
        item->setText(text);
    }
  }
  if (selected < 0 || selected >= fxmDisplay_->rowCount())
    fxmDisplay_->clearSelection();
}

void FaxDisplay::tbsFax_Click() {
  try {
    SetLog(tbsFax_->currentIndex());  // tab 1 is log 0
  } catch (const AppError& error) {
    error_box_("tbsFax_Click", "", error);
  }
}

void FaxDisplay::fxmDisplay_DblClick() {
  if (fax_ == nullptr)
    return;
  const QMessageBox::StandardButton answer = ShowMessage(
      fxmDisplay_->window(),
      {"Clear Fax Log", "Clear Log?", QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel});
  if (answer != QMessageBox::Ok)
    return;
  std::string step;
  bool hourglass = false;
  try {
    // The entries deleted must be those of the log on screen, so the control is put back on it
    // before it is counted.
    if (shown_log_ >= 0 && fax_->Log() != shown_log_)
      fax_->SetLog(static_cast<int16_t>(shown_log_));
    const int32_t count = fax_->LogEntries();
    if (count >= 1) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      hourglass = true;
      // Last to first, in one transaction: a log may hold a year of faxes.
      std::vector<int32_t> indexes;
      // For three entries this gives 2, 1, 0.
      for (int32_t i = count - 1; i >= 0; --i)
        indexes.push_back(i);
      step = "Delete entries " + std::to_string(count - 1) + " to 0 of fax log " +
             std::to_string(fax_->Log());
      fax_->DeleteLogEntries(std::move(indexes));
      QApplication::restoreOverrideCursor();
      hourglass = false;
    }
  } catch (const AppError& error) {
    // Override cursors stack, so the flag makes sure that one pushed here is popped exactly once,
    // and before the error box opens.
    if (hourglass)
      QApplication::restoreOverrideCursor();
    error_box_("fxmDisplay_DblClick", step, error);
  }
  Refresh();
}

void FaxDisplay::fxmDisplay_ConfigurationDone() {
  lstFaxPort_->clear();
  try {
    if (fax_ != nullptr)
      for (int16_t i = 0; i < fax_->DeviceCount(); ++i)
        lstFaxPort_->addItem(QString::fromStdString(fax_->Devices(i)));
  } catch (const AppError& error) {
    error_box_("fxmDisplay_ConfigurationDone", "", error);
  }
  // This comes after the catch so that the hourglass goes even when the devices could not be
  // listed.
  if (detecting_) {
    detecting_ = false;
    QApplication::restoreOverrideCursor();
  }
}

void FaxDisplay::lstFaxPort_MouseDown() {
  if (fax_ == nullptr)
    return;
  // A further press during detection starts the removal and detection again but must not push a
  // second cursor, because ConfigurationDone pops just one.
  if (!detecting_) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    detecting_ = true;
  }
  std::string step;
  try {
    for (int16_t port = 0; port < kPortsRemovedBeforeDetection; ++port) {
      step = "Remove the fax device on port " + std::to_string(port);
      fax_->RemoveDevice(port);
    }
    step = "Detect fax modems";
    // On success the hourglass stays up past this call; fxmDisplay_ConfigurationDone takes it down
    // and lists the devices found.
    fax_->AutoDetect();
  } catch (const AppError& error) {
    detecting_ = false;
    QApplication::restoreOverrideCursor();
    error_box_("lstFaxPort_MouseDown", step, error);
  }
}

bool FaxDisplay::eventFilter(QObject* watched, QEvent* event) {
  // Compared by address only: the widgets may be half destroyed by now.
  if (event->type() == QEvent::MouseButtonDblClick && watched == display_viewport_) {
    // The control raises DblClick itself, through its event queue.
    if (fax_ != nullptr)
      fax_->NotifyDblClick();
    // The event ends here, so the table does not act on the double click as well. A press on the
    // modem list, by contrast, goes on to the list after detection has been started.
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress && watched == ports_viewport_)
    lstFaxPort_MouseDown();
  return QObject::eventFilter(watched, event);
}

}  // namespace telquin
