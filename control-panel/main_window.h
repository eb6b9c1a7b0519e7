#pragma once
// frmMain: the administrator's window. Settings on the Defaults tab, the
// test form, the fax display, the live Status Log and the About tab.

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

#include "fax_columns.h"
#include "fax_display.h"
#include "instance_lock.h"
#include "status_log.h"
#include "test_form.h"

class QCheckBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabBar;
class QTabWidget;
class QTableWidget;
class QTimer;

namespace telquin {

struct PanelOptions {
  int timer_interval_ms = 5000;  // tmrMain
  // Where to look for the components after the program folder and the
  // current directory.
  std::vector<std::string> system_folders;
  bool use_system_folders = true;  // false: system_folders as given, even empty
  QString lock_path;               // "" : InstanceLock::DefaultPath()
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(PanelOptions options = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Start: false when the program must end at once (another panel runs); the
  // window is then closed without storing anything.
  bool Form_Load();

  void GetFormDefaults();
  void SaveFormDefaults();
  void LayoutWindow();
  void ShowVersions();
  // Back to the first refresh: nothing shown, the text box emptied.
  void ResetStatusView();

  int help_topic() const { return help_topic_; }
  // False while the fields may hold less than the stored settings (a start
  // that stopped before filling them all): a close then stores nothing.
  bool save_on_close() const { return save_on_close_; }
  // The fax log the display shows (0 pending, 1 sending, 2 completed, 3 failed).
  int fax_log() const { return fax_display_->Log(); }
  FaxDisplay& fax_display() const { return *fax_display_; }
  TestForm& test_form() const { return *test_form_; }
  const FaxColumnLayout& fax_columns() const { return fax_columns_; }

  // Window measures in twips (1/1440 inch) at the screen's logical DPI.
  double TwipsX(int pixels) const;
  double TwipsY(int pixels) const;
  int PixelsX(double twips) const;
  int PixelsY(double twips) const;

  // The detailed error box of every procedure of the panel.
  void ShowErrorBox(const std::string& procedure, const std::string& step, const AppError& error);

 public slots:
  void cmdOK_Click();
  void cmdDefault_Click();
  void cmdFont_Click();
  void cmdRunDir_Click();
  void cmdInstall_Click();
  void cmdService_Click();
  void sstMain_Click();
  void tmrMain_Timer();
  void chkDate_Click();
  void chkDetail_Click();
  void cmdClearLog_Click();
  void cmdClip_Click();
  void ShowHelp();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildDefaultsTab(QWidget* page);
  void BuildTestTab(QWidget* page);
  void BuildFaxStatusTab(QWidget* page);
  void BuildStatusLogTab(QWidget* page);
  void BuildAboutTab(QWidget* page);
  void ApplyFaxColumnsToDisplay();
  // A label; with a buddy it names that control and stands right-aligned
  // before it.
  QLabel* AddLabel(QWidget* parent, const char* name, const QString& caption, QWidget* buddy);
  // A text box at least wide enough for the sample, a typical value.
  QLineEdit* AddTextBox(QWidget* parent, const char* name, const QString& tool_tip,
                        const QString& sample);
  QPushButton* AddButton(QWidget* parent, const char* name, const QString& caption,
                         const QString& tool_tip);
  // A "..." button; spoken is the name a screen reader gives it.
  QPushButton* AddBrowseButton(QWidget* parent, const char* name, const QString& tool_tip,
                               const QString& spoken);
  // Label and text box on one row of a frame's grid.
  QLineEdit* AddField(QGridLayout* grid, int row, const char* label_name, const QString& caption,
                      const char* box_name, const QString& tool_tip, const QString& sample);
  // The smallest window, and the designed one (client area, pixels).
  QSize MinimumClientSize() const;
  QSize DesignClientSize() const;
  std::string ServerVersionCaption() const;

  PanelOptions options_;
  InstanceLock instance_lock_;
  StatusLogViewer viewer_;
  FaxColumnLayout fax_columns_;
  int help_topic_ = 3;
  bool save_on_close_ = false;
  bool refreshing_ = false;  // a refresh is under way (its box may be open)
  bool laying_out_ = false;
  // The window sets its own check boxes while it loads: not the user's change.
  bool loading_ = false;

  QTabWidget* sstMain_ = nullptr;
  // Defaults tab
  QGroupBox* fraDefaults_ = nullptr;
  QGroupBox* fraRunInfo_ = nullptr;
  QLineEdit* txtLeft_ = nullptr;
  QLineEdit* txtTop_ = nullptr;
  QLineEdit* txtCPI_ = nullptr;
  QLineEdit* txtWideCPI_ = nullptr;
  QLineEdit* txtLPI_ = nullptr;
  QLineEdit* txtFont_ = nullptr;
  QPushButton* cmdFont_ = nullptr;
  QLineEdit* txtFaxID_ = nullptr;
  QLineEdit* txtInit_ = nullptr;
  QListWidget* lstFaxPort_ = nullptr;
  QLineEdit* txtRunDir_ = nullptr;
  QPushButton* cmdRunDir_ = nullptr;
  QCheckBox* chkRestartServer_ = nullptr;
  QCheckBox* chkShowBanner_ = nullptr;
  QPushButton* cmdInstall_ = nullptr;
  QPushButton* cmdService_ = nullptr;
  QLabel* lblServiceStatus_ = nullptr;
  QPushButton* cmdDefault_ = nullptr;
  QPushButton* cmdOK_ = nullptr;
  // Test tab
  QLineEdit* txtPhoneNumber_ = nullptr;
  QLineEdit* txtRows_ = nullptr;
  QLineEdit* txtCols_ = nullptr;
  QLineEdit* txtOverlay_ = nullptr;
  TestForm* test_form_ = nullptr;
  // Fax Status tab
  QTabBar* tbsFax_ = nullptr;
  QTableWidget* fxmDisplay_ = nullptr;
  FaxDisplay* fax_display_ = nullptr;
  // Status Log tab
  QGroupBox* fraStatus_ = nullptr;
  QString status_text_;  // what txtStatus shows, newest line first
  QPlainTextEdit* txtStatus_ = nullptr;
  QGroupBox* fraLogging_ = nullptr;
  QCheckBox* chkDate_ = nullptr;
  QCheckBox* chkDetail_ = nullptr;
  QTimer* tmrMain_ = nullptr;
  // About tab
  QLabel* lblTelquinVersion_ = nullptr;
  QLabel* lblTelquinSrvVersion_ = nullptr;
  QLabel* lblImageManVersion_ = nullptr;
  QLabel* lblFaxManVersion_ = nullptr;
  QLabel* lblCopyright_ = nullptr;
};

}  // namespace telquin
