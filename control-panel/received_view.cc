/*
 * Shows a table of received faxes and, below it, the deliveries of the selected one, both filled
 * from a fax store that is opened at first use. A timer that runs while the widget is shown calls
 * Refresh, which rewrites the rows in place, keeps the selected fax selected and then calls
 * ShowDeliveries. The fax ID in column 0 links the tables to the store: SelectedFax reads it back,
 * and the button and double-click handlers work from it. An AppError from the store goes to
 * error_box_.
 */
#include "received_view.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "fax_control.h"
#include "fax_store.h"
#include "page_viewer.h"

namespace telquin {
namespace {

constexpr int kRefreshMs = 5000;
// Shown newest first, in one read of the store; older faxes stay in the
// store (and in the folders they went to) but not in this list.
constexpr int kMaxRows = 2000;

// Same order as the cells array in Refresh, which fills by position. Fax ID must stay first,
// because SelectedFax reads column 0.
const char* const kReceivedColumns[] = {"Fax ID",        "Date",  "Time",       "RemoteID",
                                        "Called Number", "Pages", "Resolution", "Speed",
                                        "Duration",      "Port",  "Status",     "Deliveries"};
// Same order as the column numbers 0 to 3 in ShowDeliveries.
const char* const kDeliveryColumns[] = {"Destination", "State", "Attempts", "Last Error"};

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Makes the item on the first fill and afterwards touches it only when the text differs, so a
// refresh that brings nothing new causes no change signals or repaints. The table owns the item.
void SetCell(QTableWidget* table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table->item(row, column);
  if (item == nullptr)
    table->setItem(row, column, new QTableWidgetItem(text));
  else if (item->text() != text)
    item->setText(text);
}

QTableWidget* NewTable(QWidget* parent, const char* name, const QString& spoken,
                       const char* const* columns, int count) {
  auto* table = new QTableWidget(0, count, parent);
  table->setObjectName(name);
  table->setAccessibleName(spoken);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->verticalHeader()->hide();
  QStringList headers;
  for (int i = 0; i < count; ++i)
    headers << columns[i];
  table->setHorizontalHeaderLabels(headers);
  table->horizontalHeader()->setStretchLastSection(true);
  return table;
}

}  // namespace

ReceivedView::ReceivedView(ErrorBox error_box, QWidget* parent)
    : QWidget(parent), error_box_(std::move(error_box)) {
  grdReceived_ = NewTable(this, "grdReceived", "Received faxes", kReceivedColumns,
                          static_cast<int>(std::size(kReceivedColumns)));
  grdReceived_->setToolTip("The faxes this server received. Double-click to see the pages.");
  grdDeliveries_ = NewTable(this, "grdDeliveries", "Deliveries of the selected fax",
                            kDeliveryColumns, static_cast<int>(std::size(kDeliveryColumns)));
  grdDeliveries_->setToolTip("Where the selected fax goes, and how far each delivery is.");
  lblDeliveries_ = new QLabel("Deli&veries:", this);
  lblDeliveries_->setObjectName("lblDeliveries");
  lblDeliveries_->setBuddy(grdDeliveries_);
  cmdViewPages_ = new QPushButton("View &Pages", this);
  cmdViewPages_->setObjectName("cmdViewPages");
  cmdViewPages_->setToolTip("Show the pages of the selected fax.");
  cmdViewPages_->setAutoDefault(false);
  cmdDeliverAgain_ = new QPushButton("Deliver Agai&n", this);
  cmdDeliverAgain_->setObjectName("cmdDeliverAgain");
  cmdDeliverAgain_->setToolTip("Deliver the selected fax to all its destinations once more.");
  cmdDeliverAgain_->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(lblDeliveries_);
  buttons->addStretch(1);
  buttons->addWidget(cmdViewPages_);
  buttons->addWidget(cmdDeliverAgain_);
  auto* column = new QVBoxLayout(this);
  column->addWidget(grdReceived_, 3);
  column->addLayout(buttons);
  column->addWidget(grdDeliveries_, 1);

  refresh_ = new QTimer(this);
  refresh_->setInterval(kRefreshMs);
  connect(refresh_, &QTimer::timeout, this, &ReceivedView::Refresh);
  connect(grdReceived_, &QTableWidget::itemSelectionChanged, this, &ReceivedView::ShowDeliveries);
  connect(grdReceived_, &QTableWidget::cellDoubleClicked, this,
          [this](int, int) { grdReceived_DblClick(); });
  connect(cmdViewPages_, &QPushButton::clicked, this, &ReceivedView::grdReceived_DblClick);
  connect(cmdDeliverAgain_, &QPushButton::clicked, this, &ReceivedView::cmdDeliverAgain_Click);
}

// Stands here and not in the header, where FaxStore is only declared: unique_ptr needs the full
// type to delete it.
ReceivedView::~ReceivedView() = default;

// Opens the store on first use and keeps it in store_, which stays the owner. If opening throws,
// store_ is still empty and the next call tries again, so callers keep this inside their try
// block.
fax::FaxStore* ReceivedView::Store() {
  if (!store_)
    store_ = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
  return store_.get();
}

void ReceivedView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
  refresh_->start();
}

void ReceivedView::hideEvent(QHideEvent* event) {
  refresh_->stop();
  QWidget::hideEvent(event);
}

int64_t ReceivedView::SelectedFax() const {
  const int row = grdReceived_->currentRow();
  // A row that setRowCount has just added has no items until SetCell fills it.
  if (row < 0 || grdReceived_->item(row, 0) == nullptr)
    return 0;
  return grdReceived_->item(row, 0)->text().toLongLong();
}

void ReceivedView::Refresh() {
  try {
    fax::FaxStore* store = Store();
    // Taken before the cells are rewritten, because faxes move while the current row number stays.
    // With fax 7 selected in row 0, the arrival of fax 8 puts 8 in row 0 and 7 in row 1;
    // select_row becomes 1 and the selection follows fax 7.
    const int64_t selected = SelectedFax();
    const std::vector<fax::ReceivedRow> rows = store->NewestReceived(kMaxRows);
    grdReceived_->setRowCount(static_cast<int>(rows.size()));
    int select_row = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
      const int row = static_cast<int>(i);
      const fax::ReceivedEntry* fax = &rows[i].fax;
      const int all = rows[i].deliveries, done = rows[i].done;
      const QString cells[] = {
          QString::number(fax->id),
          Q(fax->date),
          Q(fax->time),
          Q(fax->remote_id),
          Q(fax->called_number),
          QString::number(fax->pages),
          Q(fax->resolution),
          QString::number(fax->speed),
          QString::number(fax->duration),
          Q(fax->port),
          Q(fax->status),
          all == 0 ? QString("none") : QString("%1 of %2 done").arg(done).arg(all)};
      for (int column = 0; column < static_cast<int>(std::size(cells)); ++column)
        SetCell(grdReceived_, row, column, cells[column]);
      if (fax->id == selected)
        select_row = row;
    }
    if (select_row >= 0 && grdReceived_->currentRow() != select_row)
      grdReceived_->selectRow(select_row);
    // Needed even with an unchanged selection, which sends no signal although states and attempts
    // may have moved on.
    ShowDeliveries();
  } catch (const AppError& error) {
    // Stopped before the box opens, so that a store that cannot be read does not bring up a box
    // with every tick. showEvent starts the timer again.
    refresh_->stop();
    error_box_("ReceivedView_Refresh", "Read the received log", error);
  }
}

void ReceivedView::ShowDeliveries() {
  const int64_t id = SelectedFax();
  cmdDeliverAgain_->setEnabled(id != 0);
  cmdViewPages_->setEnabled(id != 0);
  // Without a fax, the rows of the one selected before must not stay.
  if (id == 0) {
    grdDeliveries_->setRowCount(0);
    return;
  }
  try {
    std::vector<fax::Delivery> deliveries = Store()->DeliveriesOf(id);
    grdDeliveries_->setRowCount(static_cast<int>(deliveries.size()));
    for (size_t i = 0; i < deliveries.size(); ++i) {
      const fax::Delivery& d = deliveries[i];
      const int row = static_cast<int>(i);
      SetCell(grdDeliveries_, row, 0, Q(d.target));
      SetCell(grdDeliveries_, row, 1, Q(d.state));
      SetCell(grdDeliveries_, row, 2, QString::number(d.attempts));
      SetCell(grdDeliveries_, row, 3, Q(d.last_error));
    }
  } catch (const AppError& error) {
    error_box_("ReceivedView_ShowDeliveries", "Read the deliveries of fax " + std::to_string(id),
               error);
  }
}

void ReceivedView::grdReceived_DblClick() {
  const int64_t id = SelectedFax();
  if (id == 0)
    return;
  try {
    // Read again by ID because the table does not hold the image path; an empty result means the
    // store has no such fax now, and nothing opens.
    std::optional<fax::ReceivedEntry> fax = Store()->ReceivedOf(id);
    if (!fax)
      return;
    auto* viewer = new PageViewer(window());
    // The viewer belongs to the window, so without this each closed viewer would live on until the
    // window goes.
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->OpenFile(Q(fax->image));  // says itself why when it cannot
    viewer->show();
  } catch (const AppError& error) {
    error_box_("grdReceived_DblClick", "Show the pages of fax " + std::to_string(id), error);
  }
}

void ReceivedView::cmdDeliverAgain_Click() {
  const int64_t id = SelectedFax();
  if (id == 0)
    return;
  try {
    Store()->DeliverAgain(id, time(nullptr));
  } catch (const AppError& error) {
    error_box_("cmdDeliverAgain_Click", "Deliver fax " + std::to_string(id) + " again", error);
  }
  // Runs after a failure too, and shows the new delivery state without waiting for the timer.
  Refresh();
}

}  // namespace telquin
