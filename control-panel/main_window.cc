#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "file_version.h"
#include "lines_tab.h"
#include "panel_dialogs.h"
#include "panel_help.h"
#include "panel_text.h"
#include "received_view.h"
#include "routing_tab.h"
#include "service_control.h"
#include "service_manager.h"
#include "settings.h"
#include "versions.h"
#include "widget_fit.h"

namespace telquin {
namespace {

constexpr char kTitle[] = "Telquin";

// The designed window, and the smallest the resize rules allow (twips).
constexpr int kDesignWidth = 9000, kDesignHeight = 7200;
constexpr int kMinWidth = 6060, kMinHeight = 5565;
// The tab control's margin on every side of the window's client area.
constexpr int kTabMargin = 120;
// The fax display's column that tells whether a fax went out.
constexpr int kStatusColumn = 5;

// Q and S convert through UTF-8, so text outside ASCII survives the trip between the settings and
// the widgets.
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

std::string S(const QString& text) {
  return text.toStdString();
}

// Looks up a version string under the record's own translation, or under 040904B0 when it names
// none. Just the part before the first space is used as key; without a space, find returns npos
// and substr keeps the whole text. An absent value gives an empty string.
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
  const char* captions[] = {"&Defaults", "&Test",     "&Fax Status", "Status &Log",
                            "&About",    "&Received", "R&outing",    "Lines (&K)"};
  const char* pages[] = {"tabDefaults", "tabTest",     "tabFaxStatus", "tabStatusLog",
                         "tabAbout",    "tabReceived", "tabRouting",   "tabLines"};
  for (int i = 0; i < 8; ++i) {
    auto* page = new QWidget;
    page->setObjectName(pages[i]);
    sstMain_->addTab(page, captions[i]);
  }
  BuildDefaultsTab(sstMain_->widget(0));
  BuildTestTab(sstMain_->widget(1));
  BuildFaxStatusTab(sstMain_->widget(2));
  BuildStatusLogTab(sstMain_->widget(3));
  BuildAboutTab(sstMain_->widget(4));
  // Received faxes and where they go.
  auto error_box = [this](const std::string& procedure, const std::string& step,
                          const AppError& error) { ShowErrorBox(procedure, step, error); };
  // In a scroll area: at the smallest window or a large font they scroll
  // rather than make the whole window taller.
  auto scrolled = [](QWidget* page, QWidget* content, const QString& spoken) {
    auto* area = new QScrollArea(page);
    area->setObjectName(QString("scr") + page->objectName().mid(3));
    area->setAccessibleName(spoken);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(content);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area);
  };
  scrolled(sstMain_->widget(5), new ReceivedView(error_box), "Received");
  scrolled(sstMain_->widget(6), new RoutingTab, "Routing");
  scrolled(sstMain_->widget(7), new LinesTab, "Lines");
  connect(sstMain_, &QTabWidget::currentChanged, this, &MainWindow::sstMain_Click);

  tmrMain_ = new QTimer(this);
  tmrMain_->setObjectName("tmrMain");
  tmrMain_->setInterval(options_.timer_interval_ms);
  connect(tmrMain_, &QTimer::timeout, this, &MainWindow::tmrMain_Timer);

  ApplyFaxColumnsToDisplay();  // the built-in widths, until the settings are read
  setMinimumSize(MinimumClientSize());
  resize(DesignClientSize());
  LayoutWindow();
}

QSize MainWindow::MinimumClientSize() const {
  // The designed minimum, or what the tabs need to show every text, when
  // the font asks for more.
  const QSize tabs = sstMain_->minimumSizeHint();
  // Every tab's caption in sight, never behind the bar's scroll buttons.
  const int bar = sstMain_->tabBar()->sizeHint().width() +
                  2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, sstMain_);
  return QSize(std::max(static_cast<int>(std::ceil(kMinWidth * logicalDpiX() / 1440.0)),
                        std::max(tabs.width(), bar) + 2 * PixelsX(kTabMargin)),
               std::max(static_cast<int>(std::ceil(kMinHeight * logicalDpiY() / 1440.0)),
                        tabs.height() + 2 * PixelsY(kTabMargin)));
}

QSize MainWindow::DesignClientSize() const {
  // Wide enough that the fax display shows its columns up to Status, so a
  // user sees at a glance whether a fax went out.
  int columns = 0;
  // Hidden columns take no room. In the built-in layout columns 0 to 5 are 20 + 14 + 15 + 12 + 7 +
  // 20 = 88 digits wide, which at 7 pixels a digit is 616 pixels, more than the designed 600 at 96
  // dpi.
  for (int i = 0; i <= kStatusColumn; ++i)
    if (!fxmDisplay_->isColumnHidden(i))
      columns += fxmDisplay_->columnWidth(i);
  const QMargins page = sstMain_->widget(2)->layout()->contentsMargins();
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, sstMain_);
  // The table's own frame and its vertical scroll bar lie outside the columns; left out, they
  // would cover the end of the Status column.
  const int display = columns + 2 * fxmDisplay_->frameWidth() +
                      style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, fxmDisplay_);
  const int width = display + page.left() + page.right() + 2 * frame + 2 * PixelsX(kTabMargin);
  const QSize minimum = MinimumClientSize();
  // The design size gives way to whichever is larger, the columns or the minimum, so the first
  // size never breaks the minimum already set.
  return QSize(std::max({PixelsX(kDesignWidth), width, minimum.width()}),
               std::max(PixelsY(kDesignHeight), minimum.height()));
}

MainWindow::~MainWindow() = default;

// --- Measures -------------------------------------------------------------

double MainWindow::TwipsX(int pixels) const {
  // There are 1440 twips to the inch, so 600 pixels at 96 dpi are 9000 twips. The result keeps its
  // fraction; rounding happens when PixelsX converts back.
  return pixels * 1440.0 / logicalDpiX();
}
double MainWindow::TwipsY(int pixels) const {
  return pixels * 1440.0 / logicalDpiY();
}
int MainWindow::PixelsX(double twips) const {
  // Rounds to the nearest pixel instead of cutting off: the margin of 120 twips is 8 pixels at 96
  // dpi and 10 at 120 dpi.
  return static_cast<int>(std::lround(twips * logicalDpiX() / 1440.0));
}
int MainWindow::PixelsY(double twips) const {
  return static_cast<int>(std::lround(twips * logicalDpiY() / 1440.0));
}

QLabel* MainWindow::AddLabel(QWidget* parent, const char* name, const QString& caption,
                             QWidget* buddy) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  if (buddy != nullptr) {
    // A screen reader names the box after its label.
    label->setBuddy(buddy);
    // Only a label passed with a buddy is aligned right, towards the box beside it. Callers that
    // want the default alignment pass null and set the buddy themselves.
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  return label;
}

QLineEdit* MainWindow::AddTextBox(QWidget* parent, const char* name, const QString& tool_tip,
                                  const QString& sample) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(name);
  box->setToolTip(tool_tip);
  FitTextBox(box, sample);
  return box;
}

QPushButton* MainWindow::AddButton(QWidget* parent, const char* name, const QString& caption,
                                   const QString& tool_tip) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(tool_tip);
  button->setAutoDefault(false);
  return button;
}

QPushButton* MainWindow::AddBrowseButton(QWidget* parent, const char* name, const QString& tool_tip,
                                         const QString& spoken) {
  QPushButton* button = AddButton(parent, name, "...", tool_tip);
  // "..." reads as nothing to a screen reader.
  button->setAccessibleName(spoken);
  FitSmallButton(button);
  return button;
}

QLineEdit* MainWindow::AddField(QGridLayout* grid, int row, const char* label_name,
                                const QString& caption, const char* box_name,
                                const QString& tool_tip, const QString& sample) {
  // The grid must already be installed on its widget, because that widget becomes the parent of
  // the label and the box. A grid without one would leave both without a parent.
  QWidget* parent = grid->parentWidget();
  QLineEdit* box = AddTextBox(parent, box_name, tool_tip, sample);
  grid->addWidget(AddLabel(parent, label_name, caption, box), row, 0);
  grid->addWidget(box, row, 1);
  return box;
}

// --- The tabs -------------------------------------------------------------

void MainWindow::BuildDefaultsTab(QWidget* page) {
  fraDefaults_ = new QGroupBox(page);
  fraDefaults_->setObjectName("fraDefaults");
  auto* defaults = new QGridLayout(fraDefaults_);
  defaults->setColumnStretch(1, 1);
  struct Row {
    const char* label_name;
    const char* label;
    const char* box_name;
    const char* tool_tip;
    const char* sample;  // what the box must show whole
    QLineEdit** box;
  };
  const Row defaults_rows[] = {
      {"lblLeft", "Left Margin:", "txtLeft",
       "This is the default Left Margin to be used when sending faxes.", "0.000", &txtLeft_},
      {"lblTop", "Top Margin:", "txtTop",
       "This is the default Top Margin to be used when sending faxes.", "0.000", &txtTop_},
      {"lblCPI", "80 Col CPI:", "txtCPI",
       "The Characters Per Inch to be used when sending faxes 80 columns wide or less.", "00.00",
       &txtCPI_},
      {"lblWideCPI", "Wide CPI:", "txtWideCPI",
       "The Characters Per Inch to be used when sending faxes wider than 80 columns.", "00.00",
       &txtWideCPI_},
      {"lblLPI", "LPI:", "txtLPI",
       "This is the default Lines Per Inch to be used when sending faxes.", "00.00", &txtLPI_},
      {"lblFont", "Font:", "txtFont", "", "Liberation Mono Bold", &txtFont_},
  };
  int row = 0;
  for (const Row& r : defaults_rows)
    *r.box = AddField(defaults, row++, r.label_name, r.label, r.box_name, r.tool_tip, r.sample);
  cmdFont_ = AddBrowseButton(fraDefaults_, "cmdFont",
                             "Click to show a list of fonts on your system to choose from.",
                             "Choose the font");
  defaults->addWidget(cmdFont_, row - 1, 2);
  connect(cmdFont_, &QPushButton::clicked, this, &MainWindow::cmdFont_Click);

  fraRunInfo_ = new QGroupBox(page);
  fraRunInfo_->setObjectName("fraRunInfo");
  auto* run_info = new QGridLayout(fraRunInfo_);
  run_info->setColumnStretch(1, 1);
  txtFaxID_ = AddField(run_info, 0, "lblFaxID", "Fax ID:", "txtFaxID",
                       "This will be sent with any faxes to identify you to your customers.",
                       "+00 000 000 0000");
  txtInit_ = AddField(run_info, 1, "lblInit", "Fax Init String:", "txtInit",
                      "This string will be sent to fax before each fax.", "AT&F&C1&D2");
  txtRunDir_ = AddField(run_info, 2, "lblRunDir", "Run Directory:", "txtRunDir",
                        "This is the path that will contain the fax files.", "/var/spool/telquin");
  ShowWholePathAsToolTip(txtRunDir_);
  cmdRunDir_ = AddBrowseButton(fraRunInfo_, "cmdRunDir",
                               "Show a list of directories on your system to choose from",
                               "Choose the run directory");
  run_info->addWidget(cmdRunDir_, 2, 2);
  connect(cmdRunDir_, &QPushButton::clicked, this, &MainWindow::cmdRunDir_Click);

  // Caption left of the box, as designed: the box sits where the label
  // column ends.
  auto make_check = [&](const char* name, const char* caption, const char* tool_tip, int at) {
    auto* check = new QCheckBox(caption, fraRunInfo_);
    check->setObjectName(name);
    check->setToolTip(tool_tip);
    check->setLayoutDirection(Qt::RightToLeft);
    run_info->addWidget(check, at, 0, 1, 2, Qt::AlignLeft);
    return check;
  };
  chkRestartServer_ =
      make_check("chkRestartServer", "Restart Server on Error:",
                 "If this is checked, the server will try to restart after an error.", 3);
  chkShowBanner_ = make_check("chkShowBanner", "Print Banner:",
                              "If this is checked, a banner with the date, time, fax ID and page # "
                              "will print at the top of every fax.",
                              4);
  // One width for both, so that their boxes line up.
  const int check_width =
      std::max(chkRestartServer_->sizeHint().width(), chkShowBanner_->sizeHint().width());
  chkRestartServer_->setMinimumWidth(check_width);
  chkShowBanner_->setMinimumWidth(check_width);
  run_info->setRowStretch(5, 1);

  lstFaxPort_ = new QListWidget(page);
  lstFaxPort_->setObjectName("lstFaxPort");
  lstFaxPort_->setToolTip("Displays the fax modems on this system. Click to find modems.");
  // A few lines at least; the list takes the height the window has to spare.
  lstFaxPort_->setMinimumHeight(lstFaxPort_->fontMetrics().lineSpacing() * 3 +
                                2 * lstFaxPort_->frameWidth() + 4);
  auto* port_label = AddLabel(page, "lblFaxPort", "Fax COM Ports:", nullptr);
  port_label->setBuddy(lstFaxPort_);
  // A list takes no name from its buddy label: a screen reader needs it said.
  lstFaxPort_->setAccessibleName("Fax COM Ports");

  cmdInstall_ = AddButton(page, "cmdInstall", "&Install Service", "Install the Telquin Service.");
  cmdService_ = AddButton(page, "cmdService", "Start Ser&vice", "Start the Telquin Service.");
  // What the service is doing; while it stops, how many calls it finishes.
  lblServiceStatus_ = new QLabel(page);
  lblServiceStatus_->setObjectName("lblServiceStatus");
  lblServiceStatus_->setAccessibleName("Service status");
  lblServiceStatus_->setWordWrap(true);
  connect(cmdInstall_, &QPushButton::clicked, this, &MainWindow::cmdInstall_Click);
  connect(cmdService_, &QPushButton::clicked, this, &MainWindow::cmdService_Click);
  cmdDefault_ = AddButton(page, "cmdDefault", "&Restore Defaults",
                          "Restore the recomended print settings (CPI, LPI, Margins and Font)");
  cmdOK_ = AddButton(page, "cmdOK", "&Save Settings", "Save any changes you've made.");
  connect(cmdDefault_, &QPushButton::clicked, this, &MainWindow::cmdDefault_Click);
  connect(cmdOK_, &QPushButton::clicked, this, &MainWindow::cmdOK_Click);
  // The captions change at run time: room for the longest of them.
  for (QPushButton* button : {cmdInstall_, cmdService_})
    button->setMinimumWidth(std::max({button->fontMetrics().horizontalAdvance("Uninstall Service"),
                                      button->fontMetrics().horizontalAdvance("Start Service"),
                                      button->fontMetrics().horizontalAdvance("Stop Service")}) +
                            button->sizeHint().width() -
                            button->fontMetrics().horizontalAdvance(button->text()));

  auto* grid = new QGridLayout(page);
  grid->addWidget(fraDefaults_, 0, 0);
  grid->addWidget(fraRunInfo_, 0, 1);
  grid->addWidget(port_label, 1, 0);
  grid->addWidget(lstFaxPort_, 2, 0);
  auto* buttons = new QGridLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(cmdInstall_, 0, 0);
  buttons->addWidget(cmdService_, 0, 1);
  buttons->addWidget(lblServiceStatus_, 1, 0, 1, 2, Qt::AlignTop);
  buttons->setRowStretch(1, 1);
  buttons->addWidget(cmdDefault_, 2, 0);
  buttons->addWidget(cmdOK_, 2, 1);
  grid->addLayout(buttons, 2, 1);
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
}

void MainWindow::BuildTestTab(QWidget* page) {
  auto* frame = new QGroupBox("Test Form", page);
  frame->setObjectName("fraTest");
  auto* grid = new QGridLayout(frame);
  grid->setColumnStretch(3, 1);
  // Adds a label and box to one row; `span` lets the long fields cover more columns than the
  // number fields.
  auto field = [&](int row, const char* label_name, const char* caption, const char* box_name,
                   const QString& sample, int span) {
    QLineEdit* box = AddTextBox(frame, box_name, "", sample);
    grid->addWidget(AddLabel(frame, label_name, caption, box), row, 0);
    grid->addWidget(box, row, 1, 1, span);
    return box;
  };
  txtPhoneNumber_ =
      field(0, "lblPhoneNumber", "Phone Number:", "txtPhoneNumber", "+00 (000) 000-0000", 2);
  txtRows_ = field(1, "lblRows", "Rows:", "txtRows", "00000", 1);
  txtCols_ = field(2, "lblCols", "Colums:", "txtCols", "00000", 1);
  // Keeps the two number boxes short when the window widens; their stretch would otherwise suggest
  // long input.
  for (QLineEdit* box : {txtRows_, txtCols_})
    box->setMaximumWidth(box->minimumWidth() * 2);
  txtOverlay_ =
      field(3, "lblOverlay", "Overlay Name:", "txtOverlay", "/var/spool/telquin/FORM.FXO", 3);
  auto* overlay = AddBrowseButton(frame, "cmdOverlay", "", "Choose the overlay");
  grid->addWidget(overlay, 3, 4);
  auto* print = AddButton(frame, "cmdPrint", "&Print", "");
  auto* fax = AddButton(frame, "cmdFax", "&Fax", "");
  auto* actions = new QHBoxLayout;
  actions->addWidget(print);
  actions->addWidget(fax);
  actions->addStretch(1);
  grid->addLayout(actions, 4, 1, 1, 4);

  auto* column = new QVBoxLayout(page);
  column->addWidget(frame);
  column->addStretch(1);

  // Filled by position, so the order here has to match the declaration of TestFormFields. Six of
  // the boxes live on the Defaults tab, which is why that tab is built first.
  TestFormFields fields{txtPhoneNumber_, txtRows_, txtCols_,    txtOverlay_, txtLeft_,
                        txtTop_,         txtCPI_,  txtWideCPI_, txtLPI_,     txtFont_};
  // The test form gets SaveFormDefaults as a callback, so a save it asks for stores the fields of
  // both tabs, not just its own.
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
  tbsFax_->setExpanding(false);
  const char* tabs[][2] = {{"Pending", "Show pending faxes"},
                           {"Sending", "Show faxes currently being sent"},
                           {"Sent", "Show sent faxes"},
                           {"Failed", "Show failed faxes"}};
  for (const auto& tab : tabs) {
    int index = tbsFax_->addTab(tab[0]);
    tbsFax_->setTabToolTip(index, tab[1]);
    tbsFax_->setTabData(index, tab[0]);
  }
  fxmDisplay_ = new QTableWidget(0, kFaxDisplayColumns, page);
  fxmDisplay_->setObjectName("fxmDisplay");
  fxmDisplay_->setAccessibleName("Fax Status");
  fxmDisplay_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fxmDisplay_->verticalHeader()->hide();
  fax_display_ = new FaxDisplay(
      tbsFax_, fxmDisplay_, lstFaxPort_,
      [this](const std::string& procedure, const std::string& step, const AppError& error) {
        ShowErrorBox(procedure, step, error);
      },
      this);
  auto* column = new QVBoxLayout(page);
  column->addWidget(tbsFax_, 0, Qt::AlignLeft);
  column->addWidget(fxmDisplay_, 1);
}

void MainWindow::BuildStatusLogTab(QWidget* page) {
  fraStatus_ = new QGroupBox(page);
  fraStatus_->setObjectName("fraStatus");
  txtStatus_ = new QPlainTextEdit(fraStatus_);
  txtStatus_->setObjectName("txtStatus");
  txtStatus_->setAccessibleName("Status Log");
  txtStatus_->setReadOnly(true);
  // Each log entry stays on its own line, and long ones are reached with the horizontal scroll
  // bar.
  txtStatus_->setLineWrapMode(QPlainTextEdit::NoWrap);
  (new QVBoxLayout(fraStatus_))->addWidget(txtStatus_);

  fraLogging_ = new QGroupBox("Logging", page);
  fraLogging_->setObjectName("fraLogging");
  chkDate_ = new QCheckBox("Show Date", fraLogging_);
  chkDate_->setObjectName("chkDate");
  chkDate_->setToolTip("Show the date for each entry on the Status Log.");
  chkDetail_ = new QCheckBox("Detailed Logging", fraLogging_);
  chkDetail_->setObjectName("chkDetail");
  chkDetail_->setToolTip("Show more detailed information on the Status Log.");
  auto* clear = AddButton(fraLogging_, "cmdClearLog", "Clear Log", "Clear the Status Log.");
  auto* copy = AddButton(fraLogging_, "cmdClip", "Copy Log",
                         "Copy the contents of the Status Log to the clipboard.");
  auto* logging = new QHBoxLayout(fraLogging_);
  logging->addWidget(chkDate_);
  logging->addWidget(chkDetail_);
  logging->addStretch(1);
  logging->addWidget(clear);
  logging->addWidget(copy);
  // toggled: a click, a key and a screen reader's toggle all store the
  // switch; Form_Load's own setting is told apart by loading_.
  connect(chkDate_, &QCheckBox::toggled, this, &MainWindow::chkDate_Click);
  connect(chkDetail_, &QCheckBox::toggled, this, &MainWindow::chkDetail_Click);
  connect(clear, &QPushButton::clicked, this, &MainWindow::cmdClearLog_Click);
  connect(copy, &QPushButton::clicked, this, &MainWindow::cmdClip_Click);

  auto* column = new QVBoxLayout(page);
  column->addWidget(fraStatus_, 1);
  column->addWidget(fraLogging_);
}

void MainWindow::BuildAboutTab(QWidget* page) {
  auto* grid = new QGridLayout(page);
  QLabel* title = AddLabel(page, "Label1", "Telquin", nullptr);
  QFont big = title->font();
  big.setPointSize(24);
  title->setFont(big);
  grid->addWidget(title, 0, 0, 1, 2);
  // An empty row of half the title's height serves as a gap that grows with the font; row 6 does
  // the same below the versions.
  grid->setRowMinimumHeight(1, title->fontMetrics().height() / 2);
  auto pair = [&](int row, const char* name, const char* caption, const char* value_name,
                  const char* value) {
    QLabel* label = AddLabel(page, name, caption, nullptr);
    QLabel* shown = AddLabel(page, value_name, value, nullptr);
    // Lets the user select a version with the mouse and copy it.
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setBuddy(shown);
    grid->addWidget(label, row, 0);
    grid->addWidget(shown, row, 1);
    return shown;
  };
  // The values given here and below are placeholders until ShowVersions replaces them during
  // Form_Load.
  lblTelquinVersion_ = pair(2, "Label2", "Version:", "lblTelquinVersion", "Telquin Version");
  lblTelquinSrvVersion_ =
      pair(3, "lblTelquinSrv", "TelquinSrv Version:", "lblTelquinSrvVersion", "TelquinSrv Version");
  lblImageManVersion_ =
      pair(4, "lblImageMan", "ImageMan Version:", "lblImageManVersion", "ImageMan Version");
  lblFaxManVersion_ = pair(5, "lblFaxMan", "FaxMan Version:", "lblFaxManVersion", "FaxMan Version");
  grid->setRowMinimumHeight(6, title->fontMetrics().height() / 2);
  lblCopyright_ = AddLabel(page, "lblCopyright", "Copyright", nullptr);
  lblCopyright_->setWordWrap(true);
  grid->addWidget(lblCopyright_, 7, 0, 1, 2);
  grid->setRowStretch(8, 1);
  grid->setColumnStretch(1, 1);
}

void MainWindow::ApplyFaxColumnsToDisplay() {
  fax_display_->SetColumns(fax_columns_);
}

// --- Start and close --------------------------------------------------------

bool MainWindow::Form_Load() {
  try {
    const bool detail = ToBoolean(ReadSetting("Control", "DetailedLogging", "False"));
    const bool date = ToBoolean(ReadSetting("Control", "ShowDate", "False"));
    loading_ = true;
    chkDetail_->setChecked(detail);
    chkDate_->setChecked(date);
    loading_ = false;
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
    RefreshServiceButtons(cmdInstall_, cmdService_, lblServiceStatus_);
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
  // Cleared first and set again as the last step. An error anywhere between leaves it false, and
  // closeEvent then does not store half-filled fields.
  save_on_close_ = false;
  try {
    sstMain_->setCurrentIndex(0);

    std::string layout = ReadSetting("SavedSettings", "FaxColumns", "");
    // An empty setting counts as absent; passed on as it is, it would fail with too few items.
    if (layout.empty())
      layout = BuiltInFaxColumns();
    try {
      ApplyFaxColumns(layout, fax_columns_);
    } catch (const AppError&) {
      ApplyFaxColumnsToDisplay();  // the columns set so far stay
      // Hands the error to the outer catch, so the remaining fields are not loaded and
      // save_on_close_ stays false.
      throw;
    }
    ApplyFaxColumnsToDisplay();
    fax_display_->ChooseInitialLog();
    fax_display_->FillModemList();

    for (const char* name : {"Height", "Width", "Top", "Left"}) {
      std::string text = ReadSetting("SavedSettings", name, "");
      // True for an empty text as well as for one of spaces only: that measure then keeps the
      // value the constructor gave it.
      if (text.find_first_not_of(' ') == std::string::npos)
        continue;
      const int16_t value = ToInteger16(text);
      const std::string which = name;
      if (which == "Height") {
        // Only the height changes here. A stored 7200 becomes 480 pixels at 96 dpi, and
        // LayoutWindow then raises a value below the minimum.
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
    // The help pages of the tabs start at topic 3, so tabs 0 to 4 have topics 3 to 7. Set here
    // too, since choosing a tab that is already current emits no signal.
    help_topic_ = sstMain_->currentIndex() + 3;
    save_on_close_ = true;
  } catch (const AppError& error) {
    ShowErrorBox("GetFormDefaults", "", error);
  }
}

// Writes the fields one after another. The first error shows a box and ends the writing: values
// written before it stay stored, later ones keep their old setting, and the caller carries on
// because the error goes no further.
void MainWindow::SaveFormDefaults() {
  try {
    fax_display_->ReadColumns(fax_columns_);  // with the widths the user dragged
    WriteSetting("SavedSettings", "FaxColumns", FaxColumnsText(fax_columns_));
    WriteSetting("SavedSettings", "Rows", S(txtRows_->text()));
    WriteSetting("SavedSettings", "Columns", S(txtCols_->text()));
    WriteSetting("SavedSettings", "Overlay", S(txtOverlay_->text()));
    WriteSetting("SavedSettings", "PhoneNumber", S(txtPhoneNumber_->text()));
    // Stored in twips instead of pixels, so the window has the same physical size when the
    // resolution changes. GetFormDefaults converts back with PixelsY and PixelsX.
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
  // An installed service may write only the folders its unit names: a new
  // run directory goes into the unit too (it counts from the next start).
  if (SetServiceRunDirectory(kServiceName, ReadSetting("RunInfo", "Run Directory", "")) !=
      kServiceOk)
    std::fprintf(stderr, "Telquin: %s\n", LastServiceErrorText().c_str());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Stopped first, because an error box shown while saving runs an event loop in which the timer
  // could still fire.
  tmrMain_->stop();
  // After a start that stopped before every field was filled, the empty
  // fields would overwrite good settings: a close stores the fields only
  // after a complete load, or once the user has stored them on purpose.
  if (save_on_close_)
    SaveFormDefaults();
  // The close goes ahead even if saving failed, since SaveFormDefaults has already shown the
  // error.
  event->accept();
}

// --- Buttons and pickers ------------------------------------------------------

void MainWindow::cmdOK_Click() {
  try {
    SaveFormDefaults();
    // The user has now stored the fields on purpose, so a later close may store them too, even if
    // the load at the start was cut short.
    save_on_close_ = true;
    // Follows the save so that Settings() matches what the boxes now hold.
    LoadSettings();
    WriteSetting("Control", "StopTimer", "False");
  } catch (const AppError& error) {
    ShowErrorBox("cmdOK_Click", "", error);
  }
}

void MainWindow::cmdDefault_Click() {
  try {
    // Only the print settings and the init string are replaced. SaveFormDefaults then stores all
    // the fields, so unsaved edits in the others, such as the fax ID, are saved along with them.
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
  // No value means that no font was chosen, and the box keeps its text. A chosen font is stored
  // with the next save, not here.
  std::optional<QString> face = PickFont(this, txtFont_->text());
  if (face)
    txtFont_->setText(*face);
}

void MainWindow::cmdRunDir_Click() {
  // Remembered before the picker opens, so that the keyboard focus returns to where the user was,
  // whether or not a folder was chosen.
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
  RefreshServiceButtons(cmdInstall_, cmdService_, lblServiceStatus_);
}

void MainWindow::cmdService_Click() {
  telquin::cmdService_Click(
      cmdInstall_, cmdService_,
      [this](const std::string& procedure, const std::string& step, const AppError& error) {
        ShowErrorBox(procedure, step, error);
      },
      lblServiceStatus_);
}

void MainWindow::sstMain_Click() {
  help_topic_ = sstMain_->currentIndex() + 3;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Just plain F1 opens the help. F1 with a modifier and other keys go on to the base class.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    ShowHelp();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::ShowHelp() {
  const QUrl url = HelpUrl(help_topic_);
  // An empty address means that no page was found. The message lists the folders searched, which
  // tells the user where the page belongs.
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
  // The tab control is placed by hand, as the central widget has no layout of its own, so each
  // size change has to lead here.
  LayoutWindow();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // LayoutWindow does nothing while the window is minimized, so a size change in that time is
  // caught up when the state changes back.
  if (event->type() == QEvent::WindowStateChange)
    LayoutWindow();
}

void MainWindow::LayoutWindow() {
  // resize below can deliver a resizeEvent, which calls this method again; laying_out_ makes that
  // inner call return at once, and the outer one goes on with the new size.
  if (isMinimized() || laying_out_)
    return;
  laying_out_ = true;
  if (width() < minimumWidth() || height() < minimumHeight())
    resize(std::max(width(), minimumWidth()), std::max(height(), minimumHeight()));
  // The tab control fills the client area but for its margin; the tabs'
  // own layouts place what is on them.
  sstMain_->setGeometry(PixelsX(kTabMargin), PixelsY(kTabMargin), width() - 2 * PixelsX(kTabMargin),
                        height() - 2 * PixelsY(kTabMargin));
  laying_out_ = false;
}

// --- About ----------------------------------------------------------------------

void MainWindow::ShowVersions() {
  std::optional<VersionRecord> own = VersionRecord::OfThisProgram();
  lblTelquinVersion_->setText(Q(OwnVersionText()));
  // Folders named in the options win. The system's own are looked up only when none are named and
  // the option allows it; otherwise the list stays empty and the search has just the program
  // folder.
  const std::vector<std::string> folders =
      options_.use_system_folders && options_.system_folders.empty() ? SystemLibraryFolders()
                                                                     : options_.system_folders;
  const std::string program_folder = ProgramFolder();
  lblTelquinSrvVersion_->setText(Q(GetFileVersionText(kServerFileName, program_folder, folders)));
  lblImageManVersion_->setText(
      Q(GetFileVersionText(kImageControlFileName, program_folder, folders)));
  lblFaxManVersion_->setText(Q(GetFileVersionText(kFaxControlFileName, program_folder, folders)));
  // Without a version record the line is blank instead of keeping its placeholder.
  lblCopyright_->setText(own ? Q(OwnString(*own, "LegalCopyright")) : QString());
}

// The label on the About tab doubles as the store of this text, so ShowVersions must run before it
// holds the version found.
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
  // The date switch is passed as a function, so it is read when the viewer asks for it and not
  // fixed beforehand.
  const std::string gathered =
      viewer_.tmrMain_Timer(ServerVersionCaption(), [this] { return chkDate_->isChecked(); });
  if (!gathered.empty()) {
    QString lines = Q(gathered);
    // The pairs go first: "a\r\nb\rc" becomes "a\nb\nc". In the other order each "\r\n" would turn
    // into two line breaks and show an empty line.
    lines.replace("\r\n", "\n");
    lines.replace('\r', '\n');
    // New lines go on top, so the latest refresh is in view without scrolling. When nothing was
    // gathered the box is left alone, which keeps the user's selection and scroll position.
    status_text_ = lines + status_text_;
    txtStatus_->setPlainText(status_text_);
  }
  refreshing_ = false;
}

// The viewer's state and both copies of the text are cleared together; if status_text_ were left,
// the next refresh would bring the old lines back.
void MainWindow::ResetStatusView() {
  viewer_.Reset();
  status_text_.clear();
  txtStatus_->clear();
}

void MainWindow::chkDate_Click() {
  if (!loading_)
    WriteSetting("Control", "ShowDate", chkDate_->isChecked());
}

void MainWindow::chkDetail_Click() {
  if (!loading_)
    WriteSetting("Control", "DetailedLogging", chkDetail_->isChecked());
}

void MainWindow::cmdClearLog_Click() {
  // The box is emptied only when the viewer reports success, so it keeps its lines if the log was
  // not cleared.
  if (viewer_.cmdClearLog_Click(ServerVersionCaption())) {
    status_text_.clear();
    txtStatus_->clear();
  }
}

void MainWindow::cmdClip_Click() {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  // Copies the whole text of the box, whatever part of it is selected.
  clipboard->setText(txtStatus_->toPlainText());
}

// --- Errors -------------------------------------------------------------------------

void MainWindow::ShowErrorBox(const std::string& procedure, const std::string& step,
                              const AppError& error) {
  // Override cursors can be stacked, so they are removed until none is left and the box appears
  // with a normal pointer. A caller that restores its own hourglass afterwards does no harm, as a
  // restore on an empty stack has no effect.
  while (QApplication::overrideCursor() != nullptr)
    QApplication::restoreOverrideCursor();
  // `step` may be empty; the Extra Info line then stays in the box without a value, so the layout
  // is the same for each error.
  const std::string text = "An error has occured.\r\n\tProcedure: " + procedure +
                           "\r\n\tExtra Info: " + step +
                           "\r\n\tError Number: " + std::to_string(error.number()) +
                           "\r\n\tError Description: " + error.description();
  ShowMessage(this, {kTitle, Q(text), QMessageBox::Critical, QMessageBox::Ok});
}

}  // namespace telquin
