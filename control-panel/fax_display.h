#pragma once
// fxmDisplay: the fax logs of the fax store shown on the Fax Status tab, the
// tbsFax state tabs above it, and the modem list lstFaxPort of the Defaults
// tab, all served by one fax control.

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_error.h"
#include "fax_columns.h"
#include "fax_control.h"

class QListWidget;
class QSocketNotifier;
class QTabBar;
class QTableWidget;
class QTimer;

namespace telquin {

class FaxDisplay : public QObject {
  Q_OBJECT

 public:
  using ErrorBox =
      std::function<void(const std::string& procedure, const std::string& step, const AppError&)>;

  // Serves the given widgets; the fax control is opened by Open().
  FaxDisplay(QTabBar* tbsFax, QTableWidget* fxmDisplay, QListWidget* lstFaxPort, ErrorBox error_box,
             QObject* parent = nullptr);
  ~FaxDisplay() override;

  // Opens the fax store; throws AppError when it cannot be opened. Until
  // then (or after a failure) the display stays empty.
  void Open();
  bool is_open() const { return fax_ != nullptr; }
  FaxControl* control() const { return fax_.get(); }

  // The log shown (0 pending, 1 sending, 2 completed, 3 failed).
  int Log() const;
  void SetLog(int log);

  // Hands the column layout to the control and the table.
  void SetColumns(const FaxColumnLayout& columns);
  // The layout with the widths the user has given the columns since.
  void ReadColumns(FaxColumnLayout& columns) const;

  // Steps 3 to 5 of the display set-up: the first log with entries among
  // failed, completed, pending; no entry selected; the modem list filled.
  void ChooseInitialLog();
  void FillModemList();

  // Draws the rows in view of the shown log again from the store (a page
  // of them: the rest are read when they are scrolled into view).
  void Refresh();
  // How often Refresh runs by itself (0 stops it).
  void SetRefreshInterval(int milliseconds);

  // The display's unit of column width, in pixels.
  int CharWidth() const;

  void tbsFax_Click();
  void fxmDisplay_DblClick();
  void fxmDisplay_ConfigurationDone();
  void lstFaxPort_MouseDown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTabBar* tbsFax_;
  QTableWidget* fxmDisplay_;
  QListWidget* lstFaxPort_;
  const QObject* display_viewport_ = nullptr;
  const QObject* ports_viewport_ = nullptr;
  ErrorBox error_box_;
  std::unique_ptr<FaxControl> fax_;
  QSocketNotifier* events_ = nullptr;
  QTimer* refresh_ = nullptr;
  int shown_log_ = -1;
  bool detecting_ = false;  // the hourglass is up until ConfigurationDone
  bool applying_widths_ = false;
  FaxColumnLayout columns_;
};

}  // namespace telquin
