#pragma once
// The Received tab: the received log with its columns (grdReceived), the
// deliveries of the selected fax with their state (grdDeliveries), "Deliver
// Again" for the selected fax, and its pages in the page viewer on a double
// click or "View Pages". Reads the fax store through its own connection;
// refreshes every 5 seconds while shown.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app_error.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace telquin {
namespace fax {
class FaxStore;
}

class ReceivedView : public QWidget {
  Q_OBJECT

 public:
  using ErrorBox =
      std::function<void(const std::string& procedure, const std::string& step, const AppError&)>;
  explicit ReceivedView(ErrorBox error_box, QWidget* parent = nullptr);
  ~ReceivedView() override;

  // Reads the received log and the selected fax's deliveries again.
  void Refresh();
  // The fax ID of the selected row, 0 when none.
  int64_t SelectedFax() const;

  void grdReceived_DblClick();
  void cmdDeliverAgain_Click();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void ShowDeliveries();
  fax::FaxStore* Store();

  ErrorBox error_box_;
  QTableWidget* grdReceived_ = nullptr;
  QTableWidget* grdDeliveries_ = nullptr;
  QPushButton* cmdViewPages_ = nullptr;
  QPushButton* cmdDeliverAgain_ = nullptr;
  QLabel* lblDeliveries_ = nullptr;
  QTimer* refresh_ = nullptr;
  std::unique_ptr<fax::FaxStore> store_;
};

}  // namespace telquin
