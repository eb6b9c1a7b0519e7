#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "file_version.h"
#include "panel_dialogs.h"
#include "panel_help.h"
#include "panel_text.h"
#include "service_control.h"
#include "settings.h"
#include "versions.h"

namespace telquin {
namespace {

constexpr char kTitle[] = "Telquin";

// The designed window, and the smallest the resize rules allow (twips).
constexpr int kDesignWidth = 9000, kDesignHeight = 7200;
constexpr int kMinWidth = 6060, kMinHeight = 5565;
constexpr int kTabLeft = 120, kTabTop = 120;
constexpr int kRowHeight = 315;

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

std::string S(const QString& text) {
  return text.toStdString();
}

std::string OwnString(const VersionRecord& record, const std::string& value_name) {
  std::string key = record.Query("\\VarFileInfo\\Translation").value_or("040904B0");
  key = key.substr(0, key.find(' '));
  return record.Query("\\StringFileInfo\\" + key + "\\" + value_name).value_or("");
}

}  // namespace

MainWindow::MainWindow(PanelOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      instance_lock_(options_.lock_path.isEmpty() ? InstanceLock::DefaultPath()
                                                  : options_.lock_path),
      viewer_([this](const std::string& procedure, const std::string& step, const AppError& error) {
        ShowErrorBox(procedure, step, error);
      }) {
  setObjectName("frmMain");
  setWindowTitle(kTitle);
  ApplyFaxColumns(BuiltInFaxColumns(), fax_columns_);

  auto* central = new QWidget(this);
  central->setObjectName("frmMainClient");
  setCentralWidget(central);
  sstMain_ = new QTabWidget(central);
  sstMain_->setObjectName("sstMain");
  const char* captions[] = {"&Defaults", "&Test", "&Fax Status", "Status &Log", "&About"};
  const char* pages[] = {"tabDefaults", "tabTest", "tabFaxStatus", "tabStatusLog", "tabAbout"};
  for (int i = 0; i < 5; ++i) {
    auto* page = new QWidget;
    page->setObjectName(pages[i]);
    sstMain_->addTab(page, captions[i]);
  }
  BuildDefaultsTab(sstMain_->widget(0));
  BuildTestTab(sstMain_->widget(1));
  BuildFaxStatusTab(sstMain_->widget(2));
  BuildStatusLogTab(sstMain_->widget(3));
  BuildAboutTab(sstMain_->widget(4));
  connect(sstMain_, &QTabWidget::currentChanged, this, &MainWindow::sstMain_Click);

  tmrMain_ = new QTimer(this);
  tmrMain_->setObjectName("tmrMain");
  tmrMain_->setInterval(options_.timer_interval_ms);
  connect(tmrMain_, &QTimer::timeout, this, &MainWindow::tmrMain_Timer);

  setMinimumSize(static_cast<int>(std::ceil(kMinWidth * logicalDpiX() / 1440.0)),
                 static_cast<int>(std::ceil(kMinHeight * logicalDpiY() / 1440.0)));
  resize(PixelsX(kDesignWidth), PixelsY(kDesignHeight));
  LayoutWindow();
}

MainWindow::~MainWindow() = default;

// --- Measures -------------------------------------------------------------

double MainWindow::TwipsX(int pixels) const {
  return pixels * 1440.0 / logicalDpiX();
}
double MainWindow::TwipsY(int pixels) const {
  return pixels * 1440.0 / logicalDpiY();
}
int MainWindow::PixelsX(double twips) const {
  return static_cast<int>(std::lround(twips * logicalDpiX() / 1440.0));
}
int MainWindow::PixelsY(double twips) const {
  return static_cast<int>(std::lround(twips * logicalDpiY() / 1440.0));
}

void MainWindow::Place(QWidget* widget, int left, int top, int width, int height) const {
  widget->setGeometry(PixelsX(left), PixelsY(top), PixelsX(width), PixelsY(height));
}

QLabel* MainWindow::AddLabel(QWidget* parent, const char* name, const QString& caption, int left,
                             int top, int width, int height, bool right_aligned) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  if (right_aligned)
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Place(label, left, top, width, height);
  return label;
}

QLineEdit* MainWindow::AddTextBox(QWidget* parent, const char* name, const QString& tool_tip,
                                  int left, int top, int width) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(name);
  box->setToolTip(tool_tip);
  Place(box, left, top, width, kRowHeight);
  return box;
}

QPushButton* MainWindow::AddButton(QWidget* parent, const char* name, const QString& caption,
                                   const QString& tool_tip, int left, int top, int width,
                                   int height) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(tool_tip);
  button->setAutoDefault(false);
  Place(button, left, top, width, height);
  return button;
}

// --- The tabs -------------------------------------------------------------

void MainWindow::BuildDefaultsTab(QWidget* page) {
  fraDefaults_ = new QGroupBox(page);
  fraDefaults_->setObjectName("fraDefaults");
  Place(fraDefaults_, 120, 60, 3840, 2700);
  struct Row {
    const char* label_name;
    const char* label;
    const char* box_name;
    const char* tool_tip;
    QLineEdit** box;
  };
  const Row defaults_rows[] = {
      {"lblLeft", "Left Margin:", "txtLeft",
       "This is the default Left Margin to be used when sending faxes.", &txtLeft_},
      {"lblTop", "Top Margin:", "txtTop",
       "This is the default Top Margin to be used when sending faxes.", &txtTop_},
      {"lblCPI", "80 Col CPI:", "txtCPI",
       "The Characters Per Inch to be used when sending faxes 80 columns wide or less.", &txtCPI_},
      {"lblWideCPI", "Wide CPI:", "txtWideCPI",
       "The Characters Per Inch to be used when sending faxes wider than 80 columns.",
       &txtWideCPI_},
      {"lblLPI", "LPI:", "txtLPI",
       "This is the default Lines Per Inch to be used when sending faxes.", &txtLPI_},
      {"lblFont", "Font:", "txtFont", "", &txtFont_},
  };
  int y = 300;
  for (const Row& row : defaults_rows) {
    AddLabel(fraDefaults_, row.label_name, row.label, 120, y, 1440, kRowHeight, true);
    *row.box = AddTextBox(fraDefaults_, row.box_name, row.tool_tip, 1680, y,
                          row.box == &txtFont_ ? 1500 : 1980);
    y += 390;
  }
  cmdFont_ = AddButton(fraDefaults_, "cmdFont", "...",
                       "Click to show a list of fonts on your system to choose from.", 3240,
                       y - 390, 420, kRowHeight);
  connect(cmdFont_, &QPushButton::clicked, this, &MainWindow::cmdFont_Click);

  fraRunInfo_ = new QGroupBox(page);
  fraRunInfo_->setObjectName("fraRunInfo");
  Place(fraRunInfo_, 4080, 60, 4440, 2700);
  AddLabel(fraRunInfo_, "lblFaxID", "Fax ID:", 120, 300, 1560, kRowHeight, true);
  txtFaxID_ = AddTextBox(fraRunInfo_, "txtFaxID",
                         "This will be sent with any faxes to identify you to your customers.",
                         1800, 300, 2460);
  AddLabel(fraRunInfo_, "lblInit", "Fax Init String:", 120, 690, 1560, kRowHeight, true);
  txtInit_ = AddTextBox(fraRunInfo_, "txtInit", "This string will be sent to fax before each fax.",
                        1800, 690, 2460);
  AddLabel(fraRunInfo_, "lblRunDir", "Run Directory:", 120, 1080, 1560, kRowHeight, true);
  txtRunDir_ = AddTextBox(fraRunInfo_, "txtRunDir",
                          "This is the path that will contain the fax files.", 1800, 1080, 1980);
  cmdRunDir_ = AddButton(fraRunInfo_, "cmdRunDir", "...",
                         "Show a list of directories on your system to choose from", 3840, 1080,
                         420, kRowHeight);
  connect(cmdRunDir_, &QPushButton::clicked, this, &MainWindow::cmdRunDir_Click);

  // Caption left of the box, as designed.
  auto make_check = [&](const char* name, const char* caption, const char* tool_tip, int top) {
    auto* check = new QCheckBox(caption, fraRunInfo_);
    check->setObjectName(name);
    check->setToolTip(tool_tip);
    check->setLayoutDirection(Qt::RightToLeft);
    Place(check, 120, top, 2640, kRowHeight);
    return check;
  };
  chkRestartServer_ =
      make_check("chkRestartServer", "Restart Server on Error:",
                 "If this is checked, the server will try to restart after an error.", 1530);
  chkShowBanner_ = make_check("chkShowBanner", "Print Banner:",
                              "If this is checked, a banner with the date, time, fax ID and page # "
                              "will print at the top of every fax.",
                              1920);

  AddLabel(page, "lblFaxPort", "Fax COM Ports:", 120, 2880, 1800, kRowHeight);
  lstFaxPort_ = new QListWidget(page);
  lstFaxPort_->setObjectName("lstFaxPort");
  lstFaxPort_->setToolTip("Displays the fax modems on this system. Click to find modems.");
  Place(lstFaxPort_, 120, 3180, 3840, 1500);

  cmdInstall_ = AddButton(page, "cmdInstall", "&Install Service", "Install the Telquin Service.",
                          4080, 3180, 2100, 420);
  cmdService_ = AddButton(page, "cmdService", "Start Ser&vice", "Start the Telquin Service.", 6300,
                          3180, 2100, 420);
  connect(cmdInstall_, &QPushButton::clicked, this, &MainWindow::cmdInstall_Click);
  connect(cmdService_, &QPushButton::clicked, this, &MainWindow::cmdService_Click);

  cmdDefault_ = AddButton(page, "cmdDefault", "&Restore Defaults",
                          "Restore the recomended print settings (CPI, LPI, Margins and Font)",
                          4080, 4260, 2100, 420);
  cmdOK_ = AddButton(page, "cmdOK", "&Save Settings", "Save any changes you've made.", 6300, 4260,
                     2100, 420);
  connect(cmdDefault_, &QPushButton::clicked, this, &MainWindow::cmdDefault_Click);
  connect(cmdOK_, &QPushButton::clicked, this, &MainWindow::cmdOK_Click);
}

void MainWindow::BuildTestTab(QWidget* page) {
  auto* frame = new QGroupBox("Test Form", page);
  frame->setObjectName("fraTest");
  Place(frame, 120, 60, 6000, 2520);
  AddLabel(frame, "lblPhoneNumber", "Phone Number:", 120, 360, 1560, kRowHeight, true);
  txtPhoneNumber_ = AddTextBox(frame, "txtPhoneNumber", "", 1800, 360, 2400);
  AddLabel(frame, "lblRows", "Rows:", 120, 750, 1560, kRowHeight, true);
  txtRows_ = AddTextBox(frame, "txtRows", "", 1800, 750, 900);
  AddLabel(frame, "lblCols", "Colums:", 120, 1140, 1560, kRowHeight, true);
  txtCols_ = AddTextBox(frame, "txtCols", "", 1800, 1140, 900);
  AddLabel(frame, "lblOverlay", "Overlay Name:", 120, 1530, 1560, kRowHeight, true);
  txtOverlay_ = AddTextBox(frame, "txtOverlay", "", 1800, 1530, 3480);
  auto* overlay = AddButton(frame, "cmdOverlay", "...", "", 5340, 1530, 420, kRowHeight);
  auto* print = AddButton(frame, "cmdPrint", "&Print", "", 1800, 1980, 1500, 390);
  auto* fax = AddButton(frame, "cmdFax", "&Fax", "", 3420, 1980, 1500, 390);
  TestFormFields fields{txtPhoneNumber_, txtRows_, txtCols_,    txtOverlay_, txtLeft_,
                        txtTop_,         txtCPI_,  txtWideCPI_, txtLPI_,     txtFont_};
  test_form_ = new TestForm(
      this, fields, [this] { SaveFormDefaults(); },
      [this](const std::string& procedure, const std::string& step, const AppError& error) {
        ShowErrorBox(procedure, step, error);
      });
  connect(overlay, &QPushButton::clicked, test_form_, &TestForm::cmdOverlay_Click);
  connect(print, &QPushButton::clicked, test_form_, &TestForm::cmdPrint_Click);
  connect(fax, &QPushButton::clicked, test_form_, &TestForm::cmdFax_Click);
}

void MainWindow::BuildFaxStatusTab(QWidget* page) {
  tbsFax_ = new QTabBar(page);
  tbsFax_->setObjectName("tbsFax");
  tbsFax_->setToolTip("Select to show Pending, Sending, Sent and Failed faxes.");
  const char* tabs[][2] = {{"Pending", "Show pending faxes"},
                           {"Sending", "Show faxes currently being sent"},
                           {"Sent", "Show sent faxes"},
                           {"Failed", "Show failed faxes"}};
  for (const auto& tab : tabs) {
    int index = tbsFax_->addTab(tab[0]);
    tbsFax_->setTabToolTip(index, tab[1]);
    tbsFax_->setTabData(index, tab[0]);
  }
  Place(tbsFax_, 120, 60, 4800, 390);
  fxmDisplay_ = new QTableWidget(0, kFaxDisplayColumns, page);
  fxmDisplay_->setObjectName("fxmDisplay");
  fxmDisplay_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fxmDisplay_->verticalHeader()->hide();
  fxmDisplay_->move(PixelsX(120), PixelsY(480));
  fax_display_ = new FaxDisplay(
      tbsFax_, fxmDisplay_, lstFaxPort_,
      [this](const std::string& procedure, const std::string& step, const AppError& error) {
        ShowErrorBox(procedure, step, error);
      },
      this);
}

void MainWindow::BuildStatusLogTab(QWidget* page) {
  fraStatus_ = new QGroupBox(page);
  fraStatus_->setObjectName("fraStatus");
  fraStatus_->move(PixelsX(120), 0);
  txtStatus_ = new QPlainTextEdit(fraStatus_);
  txtStatus_->setObjectName("txtStatus");
  txtStatus_->setReadOnly(true);
  txtStatus_->setLineWrapMode(QPlainTextEdit::NoWrap);
  txtStatus_->move(PixelsX(120), PixelsY(240));

  fraLogging_ = new QGroupBox("Logging", page);
  fraLogging_->setObjectName("fraLogging");
  fraLogging_->move(PixelsX(120), 0);
  fraLogging_->resize(PixelsX(7800), PixelsY(600));
  chkDate_ = new QCheckBox("Show Date", fraLogging_);
  chkDate_->setObjectName("chkDate");
  chkDate_->setToolTip("Show the date for each entry on the Status Log.");
  Place(chkDate_, 120, 240, 1500, 300);
  chkDetail_ = new QCheckBox("Detailed Logging", fraLogging_);
  chkDetail_->setObjectName("chkDetail");
  chkDetail_->setToolTip("Show more detailed information on the Status Log.");
  Place(chkDetail_, 1740, 240, 2100, 300);
  auto* clear = AddButton(fraLogging_, "cmdClearLog", "Clear Log", "Clear the Status Log.", 4320,
                          180, 1500, 360);
  auto* copy =
      AddButton(fraLogging_, "cmdClip", "Copy Log",
                "Copy the contents of the Status Log to the clipboard.", 6000, 180, 1500, 360);
  // clicked, not toggled: only the user's click stores the switch.
  connect(chkDate_, &QCheckBox::clicked, this, &MainWindow::chkDate_Click);
  connect(chkDetail_, &QCheckBox::clicked, this, &MainWindow::chkDetail_Click);
  connect(clear, &QPushButton::clicked, this, &MainWindow::cmdClearLog_Click);
  connect(copy, &QPushButton::clicked, this, &MainWindow::cmdClip_Click);
}

void MainWindow::BuildAboutTab(QWidget* page) {
  QLabel* title = AddLabel(page, "Label1", "Telquin", 240, 240, 6000, 720);
  QFont big("Sans Serif", 24);
  title->setFont(big);
  AddLabel(page, "Label2", "Version:", 240, 1200, 2400, kRowHeight);
  lblTelquinVersion_ =
      AddLabel(page, "lblTelquinVersion", "Telquin Version", 2760, 1200, 3600, kRowHeight);
  AddLabel(page, "lblTelquinSrv", "TelquinSrv Version:", 240, 1590, 2400, kRowHeight);
  lblTelquinSrvVersion_ =
      AddLabel(page, "lblTelquinSrvVersion", "TelquinSrv Version", 2760, 1590, 3600, kRowHeight);
  AddLabel(page, "lblImageMan", "ImageMan Version:", 240, 1980, 2400, kRowHeight);
  lblImageManVersion_ =
      AddLabel(page, "lblImageManVersion", "ImageMan Version", 2760, 1980, 3600, kRowHeight);
  AddLabel(page, "lblFaxMan", "FaxMan Version:", 240, 2370, 2400, kRowHeight);
  lblFaxManVersion_ =
      AddLabel(page, "lblFaxManVersion", "FaxMan Version", 2760, 2370, 3600, kRowHeight);
  lblCopyright_ = AddLabel(page, "lblCopyright", "Copyright", 240, 3000, 7800, 600);
  lblCopyright_->setWordWrap(true);
}

void MainWindow::ApplyFaxColumnsToDisplay() {
  fax_display_->SetColumns(fax_columns_);
}

// --- Start and close --------------------------------------------------------

bool MainWindow::Form_Load() {
  try {
    chkDetail_->setChecked(ToBoolean(ReadSetting("Control", "DetailedLogging", "False")));
    chkDate_->setChecked(ToBoolean(ReadSetting("Control", "ShowDate", "False")));
    // The fax store may be out of reach; the rest of the panel works without it.
    try {
      UseFaxStoreSetting();
      fax_display_->Open();
      fax_display_->SetLog(tbsFax_->currentIndex());  // the state tabs count from 1: index - 1
    } catch (const AppError& error) {
      ShowErrorBox("Form_Load", "Open the fax store '" + ShownFaxStorePath() + "'", error);
    }
    if (!instance_lock_.TryLock()) {
      ShowMessage(this,
                  {kTitle, "Telquin is already running.", QMessageBox::Critical, QMessageBox::Ok});
      close();
      return false;
    }
    tmrMain_->start();
    viewer_.OpenMessageFile(ProgramFolder());
    status_text_.clear();
    txtStatus_->clear();
    RefreshServiceButtons(cmdInstall_, cmdService_);
    LoadSettings();
    GetFormDefaults();
    ShowVersions();
    sstMain_->setCurrentIndex(0);
    // A server stopped after an error resumes at its next tick.
    WriteSetting("Control", "StopTimer", "False");
  } catch (const AppError& error) {
    ShowErrorBox("Form_Load", "", error);
  } catch (const std::exception& error) {
    ShowErrorBox("Form_Load", "", AppError(kInvalidProcedureCall, error.what()));
  }
  return true;
}

void MainWindow::GetFormDefaults() {
  save_on_close_ = false;
  try {
    sstMain_->setCurrentIndex(0);

    std::string layout = ReadSetting("SavedSettings", "FaxColumns", "");
    if (layout.empty())
      layout = BuiltInFaxColumns();
    try {
      ApplyFaxColumns(layout, fax_columns_);
    } catch (const AppError&) {
      ApplyFaxColumnsToDisplay();  // the columns set so far stay
      throw;
    }
    ApplyFaxColumnsToDisplay();
    fax_display_->ChooseInitialLog();
    fax_display_->FillModemList();

    for (const char* name : {"Height", "Width", "Top", "Left"}) {
      std::string text = ReadSetting("SavedSettings", name, "");
      if (text.find_first_not_of(' ') == std::string::npos)
        continue;
      const int16_t value = ToInteger16(text);
      const std::string which = name;
      if (which == "Height") {
        resize(width(), PixelsY(value));
        LayoutWindow();
      } else if (which == "Width") {
        resize(PixelsX(value), height());
        LayoutWindow();
      } else if (which == "Top") {
        move(x(), PixelsY(value));
      } else {
        move(PixelsX(value), y());
      }
    }

    txtRows_->setText(Q(ReadSetting("SavedSettings", "Rows", "58")));
    txtCols_->setText(Q(ReadSetting("SavedSettings", "Columns", "80")));
    txtOverlay_->setText(Q(ReadSetting("SavedSettings", "Overlay", "")));
    txtPhoneNumber_->setText(Q(ReadSetting("SavedSettings", "PhoneNumber", "")));

    const CurrentSettings& settings = Settings();
    txtLeft_->setText(Q(settings.left_margin));
    txtTop_->setText(Q(settings.top_margin));
    txtCPI_->setText(Q(settings.cpi));
    txtWideCPI_->setText(Q(settings.wide_cpi));
    txtLPI_->setText(Q(settings.lpi));
    txtFont_->setText(Q(settings.font));
    txtFaxID_->setText(Q(settings.fax_id));
    txtRunDir_->setText(Q(settings.run_directory));
    txtInit_->setText(Q(settings.fax_init_string));

    chkShowBanner_->setChecked(ToBoolean(ReadSetting("RunInfo", "ShowBanner", "False")));
    chkRestartServer_->setChecked(ToBoolean(ReadSetting("RunInfo", "RestartServer", "False")));
    help_topic_ = sstMain_->currentIndex() + 3;
    save_on_close_ = true;
  } catch (const AppError& error) {
    ShowErrorBox("GetFormDefaults", "", error);
  }
}

void MainWindow::SaveFormDefaults() {
  try {
    fax_display_->ReadColumns(fax_columns_);  // with the widths the user dragged
    WriteSetting("SavedSettings", "FaxColumns", FaxColumnsText(fax_columns_));
    WriteSetting("SavedSettings", "Rows", S(txtRows_->text()));
    WriteSetting("SavedSettings", "Columns", S(txtCols_->text()));
    WriteSetting("SavedSettings", "Overlay", S(txtOverlay_->text()));
    WriteSetting("SavedSettings", "PhoneNumber", S(txtPhoneNumber_->text()));
    WriteSetting("SavedSettings", "Height", SingleText(TwipsY(height())));
    WriteSetting("SavedSettings", "Width", SingleText(TwipsX(width())));
    WriteSetting("SavedSettings", "Top", SingleText(TwipsY(y())));
    WriteSetting("SavedSettings", "Left", SingleText(TwipsX(x())));
    WriteSetting("Defaults", "Left Margin", S(txtLeft_->text()));
    WriteSetting("Defaults", "Top Margin", S(txtTop_->text()));
    WriteSetting("Defaults", "CPI", S(txtCPI_->text()));
    WriteSetting("Defaults", "WideCPI", S(txtWideCPI_->text()));
    WriteSetting("Defaults", "LPI", S(txtLPI_->text()));
    WriteSetting("Defaults", "Font", S(txtFont_->text()));
    WriteSetting("RunInfo", "Run Directory", S(txtRunDir_->text()));
    WriteSetting("RunInfo", "FaxID", S(txtFaxID_->text()));
    WriteSetting("RunInfo", "FaxInitString", S(txtInit_->text()));
    WriteSetting("RunInfo", "ShowBanner", chkShowBanner_->isChecked());
    WriteSetting("RunInfo", "RestartServer", chkRestartServer_->isChecked());
  } catch (const AppError& error) {
    ShowErrorBox("SaveFormDefaults", "", error);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  tmrMain_->stop();
  // After a start that stopped before every field was filled, the empty
  // fields would overwrite good settings: a close stores the fields only
  // after a complete load, or once the user has stored them on purpose.
  if (save_on_close_)
    SaveFormDefaults();
  event->accept();
}

// --- Buttons and pickers ------------------------------------------------------

void MainWindow::cmdOK_Click() {
  try {
    SaveFormDefaults();
    save_on_close_ = true;
    LoadSettings();
    WriteSetting("Control", "StopTimer", "False");
  } catch (const AppError& error) {
    ShowErrorBox("cmdOK_Click", "", error);
  }
}

void MainWindow::cmdDefault_Click() {
  try {
    txtLeft_->setText(".25");
    txtTop_->setText(".5");
    txtCPI_->setText("9.5");
    txtWideCPI_->setText("16");
    txtLPI_->setText("6");
    txtFont_->setText("Lucida Console");
    txtInit_->setText("");
    SaveFormDefaults();
    save_on_close_ = true;
    LoadSettings();
    WriteSetting("Control", "StopTimer", "False");
  } catch (const AppError& error) {
    ShowErrorBox("cmdDefault_Click", "", error);
  }
}

void MainWindow::cmdFont_Click() {
  std::optional<QString> face = PickFont(this, txtFont_->text());
  if (face)
    txtFont_->setText(*face);
}

void MainWindow::cmdRunDir_Click() {
  QWidget* focus = QApplication::focusWidget();
  const QString folder = PickFolder(this, txtRunDir_->text(), "Run Directory");
  if (focus != nullptr)
    focus->setFocus();
  if (!folder.isEmpty())
    txtRunDir_->setText(folder);
}

void MainWindow::cmdInstall_Click() {
  FrmInstall install(this);
  install.exec();
  ResetStatusView();
  RefreshServiceButtons(cmdInstall_, cmdService_);
}

void MainWindow::cmdService_Click() {
  telquin::cmdService_Click(
      cmdInstall_, cmdService_,
      [this](const std::string& procedure, const std::string& step, const AppError& error) {
        ShowErrorBox(procedure, step, error);
      });
}

void MainWindow::sstMain_Click() {
  help_topic_ = sstMain_->currentIndex() + 3;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    ShowHelp();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::ShowHelp() {
  const QUrl url = HelpUrl(help_topic_);
  if (url.isEmpty()) {
    ShowMessage(this, {kTitle,
                       "The help page " + HelpPageName(help_topic_) + " was not found in " +
                           HelpFolders().join(", ") + ".",
                       QMessageBox::Warning, QMessageBox::Ok});
    return;
  }
  if (!OpenUrl(url))
    ShowMessage(this, {kTitle, "The help page " + url.toLocalFile() + " could not be opened.",
                       QMessageBox::Warning, QMessageBox::Ok});
}

// --- Resize rules -------------------------------------------------------------

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  LayoutWindow();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange)
    LayoutWindow();
}

void MainWindow::LayoutWindow() {
  if (isMinimized() || laying_out_)
    return;
  laying_out_ = true;
  if (TwipsX(width()) < kMinWidth || TwipsY(height()) < kMinHeight)
    resize(std::max(width(), minimumWidth()), std::max(height(), minimumHeight()));
  const double window_width = TwipsX(width()), window_height = TwipsY(height());

  const double tab_width = window_width - 360, tab_height = window_height - 750;
  sstMain_->setGeometry(PixelsX(kTabLeft), PixelsY(kTabTop), PixelsX(tab_width),
                        PixelsY(tab_height));
  fxmDisplay_->resize(PixelsX(tab_width - 240), PixelsY(tab_height - 960));
  const double status_width = tab_width - 240, status_height = tab_height - 1200;
  fraStatus_->resize(PixelsX(status_width), PixelsY(status_height));
  txtStatus_->resize(PixelsX(status_width - 240), PixelsY(status_height - 360));
  // The frame's top counts from the tab control's edge, above its row of
  // tabs; the page starts below them.
  const double tab_row = TwipsY(sstMain_->tabBar()->sizeHint().height());
  fraLogging_->move(fraLogging_->x(), PixelsY(window_height - 1545 - tab_row));
  laying_out_ = false;
}

// --- About ----------------------------------------------------------------------

void MainWindow::ShowVersions() {
  std::optional<VersionRecord> own = VersionRecord::OfThisProgram();
  lblTelquinVersion_->setText(Q(OwnVersionText()));
  const std::vector<std::string> folders =
      options_.use_system_folders && options_.system_folders.empty() ? SystemLibraryFolders()
                                                                     : options_.system_folders;
  const std::string program_folder = ProgramFolder();
  lblTelquinSrvVersion_->setText(Q(GetFileVersionText(kServerFileName, program_folder, folders)));
  lblImageManVersion_->setText(
      Q(GetFileVersionText(kImageControlFileName, program_folder, folders)));
  lblFaxManVersion_->setText(Q(GetFileVersionText(kFaxControlFileName, program_folder, folders)));
  lblCopyright_->setText(own ? Q(OwnString(*own, "LegalCopyright")) : QString());
}

std::string MainWindow::ServerVersionCaption() const {
  return S(lblTelquinSrvVersion_->text());
}

// --- Status Log -------------------------------------------------------------------

void MainWindow::tmrMain_Timer() {
  // A box shown by a refresh runs its own event loop, in which the timer
  // keeps firing: refreshes must never overlap.
  if (refreshing_)
    return;
  refreshing_ = true;
  const std::string gathered =
      viewer_.tmrMain_Timer(ServerVersionCaption(), [this] { return chkDate_->isChecked(); });
  if (!gathered.empty()) {
    QString lines = Q(gathered);
    lines.replace("\r\n", "\n");
    lines.replace('\r', '\n');
    status_text_ = lines + status_text_;
    txtStatus_->setPlainText(status_text_);
  }
  refreshing_ = false;
}

void MainWindow::ResetStatusView() {
  viewer_.Reset();
  status_text_.clear();
  txtStatus_->clear();
}

void MainWindow::chkDate_Click() {
  WriteSetting("Control", "ShowDate", chkDate_->isChecked());
}

void MainWindow::chkDetail_Click() {
  WriteSetting("Control", "DetailedLogging", chkDetail_->isChecked());
}

void MainWindow::cmdClearLog_Click() {
  if (viewer_.cmdClearLog_Click(ServerVersionCaption())) {
    status_text_.clear();
    txtStatus_->clear();
  }
}

void MainWindow::cmdClip_Click() {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(txtStatus_->toPlainText());
}

// --- Errors -------------------------------------------------------------------------

void MainWindow::ShowErrorBox(const std::string& procedure, const std::string& step,
                              const AppError& error) {
  while (QApplication::overrideCursor() != nullptr)
    QApplication::restoreOverrideCursor();
  const std::string text = "An error has occured.\r\n\tProcedure: " + procedure +
                           "\r\n\tExtra Info: " + step +
                           "\r\n\tError Number: " + std::to_string(error.number()) +
                           "\r\n\tError Description: " + error.description();
  ShowMessage(this, {kTitle, Q(text), QMessageBox::Critical, QMessageBox::Ok});
}

}  // namespace telquin
