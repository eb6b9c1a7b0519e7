#include "fax_display.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QListWidget>
#include <QSocketNotifier>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "panel_dialogs.h"

namespace telquin {
namespace {

constexpr int kDefaultRefreshMs = 1000;
constexpr int kPortsRemovedBeforeDetection = 10;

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
            columns_[index].width =
                static_cast<int16_t>(std::min(32767L, std::lround(double(size) / CharWidth())));
            if (fax_ != nullptr)
              fax_->SetColWidth(static_cast<int16_t>(index), columns_[index].width);
          });
  refresh_ = new QTimer(this);
  refresh_->setObjectName("tmrFaxDisplay");
  refresh_->setInterval(kDefaultRefreshMs);
  connect(refresh_, &QTimer::timeout, this, &FaxDisplay::Refresh);
}

FaxDisplay::~FaxDisplay() {
  if (detecting_)
    QApplication::restoreOverrideCursor();
}

void FaxDisplay::Open() {
  if (fax_ != nullptr)
    return;
  std::unique_ptr<FaxControl> fax = CreateFaxControl(FaxControlRole::kDisplay);
  fax->OnDblClick([this] { fxmDisplay_DblClick(); });
  fax->OnConfigurationDone([this] { fxmDisplay_ConfigurationDone(); });
  fax->SetLog(static_cast<int16_t>(std::clamp(shown_log_ < 0 ? 0 : shown_log_, 0, 3)));
  fax_ = std::move(fax);
  events_ = new QSocketNotifier(fax_->EventDescriptor(), QSocketNotifier::Read, this);
  connect(events_, &QSocketNotifier::activated, this, [this] {
    try {
      fax_->ProcessEvents();
    } catch (const AppError& error) {
      error_box_("ProcessEvents", "", error);
    }
  });
  SetColumns(columns_);
  refresh_->start();
}

int FaxDisplay::Log() const {
  return fax_ != nullptr ? fax_->Log() : std::max(shown_log_, 0);
}

void FaxDisplay::SetLog(int log) {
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
  columns_ = columns;
  QStringList names;
  for (const FaxColumn& column : columns_)
    names << QString::fromStdString(column.name);
  fxmDisplay_->setColumnCount(kFaxDisplayColumns);
  fxmDisplay_->setHorizontalHeaderLabels(names);
  // Widths count average characters; 0 hides the column.
  applying_widths_ = true;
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
  refresh_->setInterval(milliseconds);
  if (fax_ != nullptr)
    refresh_->start();
}

void FaxDisplay::Refresh() {
  if (fax_ == nullptr)
    return;
  std::vector<std::vector<std::string>> rows;
  try {
    if (fax_->Log() != shown_log_ && shown_log_ >= 0)
      fax_->SetLog(static_cast<int16_t>(shown_log_));
    const int32_t count = fax_->LogEntries();
    rows.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
      rows.push_back(fax_->LogRow(i));
  } catch (const AppError& error) {
    // The timer would raise the same box every second: the table keeps
    // what it showed, and the reason goes to the terminal.
    std::fprintf(stderr, "Telquin: the fax display cannot read the fax store: %s\n",
                 error.description().c_str());
    return;
  }
  if (rows == shown_rows_ && fxmDisplay_->rowCount() == static_cast<int>(rows.size()))
    return;
  const int selected = fax_->LogIndex();
  shown_rows_ = std::move(rows);
  fxmDisplay_->setRowCount(static_cast<int>(shown_rows_.size()));
  for (size_t r = 0; r < shown_rows_.size(); ++r) {
    const std::vector<std::string>& cells = shown_rows_[r];
    for (int c = 0; c < kFaxDisplayColumns; ++c) {
      const QString text =
          c < static_cast<int>(cells.size()) ? QString::fromStdString(cells[c]) : QString();
      QTableWidgetItem* item = fxmDisplay_->item(static_cast<int>(r), c);
      if (item == nullptr)
        fxmDisplay_->setItem(static_cast<int>(r), c, new QTableWidgetItem(text));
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
    if (shown_log_ >= 0 && fax_->Log() != shown_log_)
      fax_->SetLog(static_cast<int16_t>(shown_log_));
    const int32_t count = fax_->LogEntries();
    if (count >= 1) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      hourglass = true;
      for (int32_t i = count - 1; i >= 0; --i) {
        step = "Delete entry " + std::to_string(i) + " of fax log " + std::to_string(fax_->Log());
        fax_->DeleteLogEntry(i);
      }
      QApplication::restoreOverrideCursor();
      hourglass = false;
    }
  } catch (const AppError& error) {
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
  if (detecting_) {
    detecting_ = false;
    QApplication::restoreOverrideCursor();
  }
}

void FaxDisplay::lstFaxPort_MouseDown() {
  if (fax_ == nullptr)
    return;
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
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress && watched == ports_viewport_)
    lstFaxPort_MouseDown();
  return QObject::eventFilter(watched, event);
}

}  // namespace telquin
