#pragma once
// The Routing tab: the rules that send received faxes to folders, mail,
// printers and programs, in the order they are tried (lstRules, the default
// rule last), the selected rule's matchers and destinations (one a line,
// see DestinationLine), "Save Rules" (refused, with the reason, while a rule
// is not valid) and "Test This Rule": a sample fax (called number, line,
// sender ID, time) is routed through the rules as they stand in the form,
// and the outcome (which rule takes it, where it would go, under which file
// names and subject) is shown.

#include <QWidget>
#include <vector>

#include "routing_rules.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace telquin {

class RoutingTab : public QWidget {
  Q_OBJECT

 public:
  explicit RoutingTab(QWidget* parent = nullptr);

  // Reads the stored rules into the form.
  void Load();
  // "" after saving, else the reason nothing was saved (also shown).
  QString cmdSaveRules_Click();
  // The outcome of routing the sample fax, as shown.
  QString cmdTestRule_Click();
  void cmdAddRule_Click();
  void cmdRemoveRule_Click();
  void MoveRule(int by);

 private:
  void ShowRule(int row);
  void TakeForm();
  // The table as the form has it; *problem names the first bad line.
  inbound::RoutingTable FormTable(QString* problem);
  bool IsDefaultRow(int row) const { return row == static_cast<int>(rules_.size()); }

  std::vector<inbound::RoutingRule> rules_;
  inbound::RoutingRule default_rule_;
  int shown_ = -1;

  QListWidget* lstRules_;
  QLineEdit* txtRuleName_;
  QLineEdit* txtCalledNumber_;
  QLineEdit* txtLine_;
  QLineEdit* txtSenderID_;
  QLineEdit* txtHours_;
  QPlainTextEdit* txtDestinations_;
  QLineEdit* txtSampleNumber_;
  QLineEdit* txtSampleLine_;
  QLineEdit* txtSampleSender_;
  QLineEdit* txtSampleTime_;
  QLabel* lblOutcome_;
};

}  // namespace telquin
