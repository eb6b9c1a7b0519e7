/*
 * Edits an ordered list of routing rules held in rules_, with default_rule_ kept apart and shown
 * as the list's last row. The form shows one rule at a time, and shown_ tells which: ShowRule
 * fills the form from that rule, TakeForm writes the form back to it. TakeForm therefore has to
 * run before another rule is shown or the rules are read, and shown_ goes to -1 when row numbers
 * shift, so that the form is not written over another rule. FormTable gathers the result for both
 * saving and testing.
 */
#include "routing_tab.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

#include "fax_fields.h"
#include "widget_fit.h"

namespace telquin {
namespace {

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
std::string S(const QString& text) {
  return text.trimmed().toStdString();
}

// The grid must already sit on its widget, because the new box and label take their parent from
// it. The accessible name is the caption without & and colon, so "Na&me:" is read as "Name".
QLineEdit* Field(QGridLayout* grid, int row, const char* label_name, const QString& caption,
                 const char* name, const QString& tip) {
  QWidget* parent = grid->parentWidget();
  auto* box = new QLineEdit(parent);
  box->setObjectName(name);
  box->setToolTip(tip);
  auto* label = new QLabel(caption, parent);
  label->setObjectName(label_name);
  label->setBuddy(box);
  box->setAccessibleName(QString(caption).remove('&').remove(':'));
  grid->addWidget(label, row, 0);
  grid->addWidget(box, row, 1);
  return box;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& caption, const QString& tip) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(tip);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

RoutingTab::RoutingTab(QWidget* parent) : QWidget(parent) {
  lstRules_ = new QListWidget(this);
  lstRules_->setObjectName("lstRules");
  lstRules_->setAccessibleName("Routing rules");
  lstRules_->setToolTip("The rules, in the order they are tried; the default rule takes the rest.");
  auto* rules_label = new QLabel("Rul&es:", this);
  rules_label->setObjectName("lblRules");
  rules_label->setBuddy(lstRules_);
  auto* add = Button(this, "cmdAddRule", "&New", "Add a rule before the default rule.");
  auto* remove = Button(this, "cmdRemoveRule", "Remove", "Remove the selected rule.");
  auto* up = Button(this, "cmdRuleUp", "U&p", "Try the selected rule earlier.");
  auto* down = Button(this, "cmdRuleDown", "Do&wn", "Try the selected rule later.");

  auto* rule = new QGroupBox("Rule", this);
  rule->setObjectName("fraRule");
  auto* grid = new QGridLayout(rule);
  txtRuleName_ = Field(grid, 0, "lblRuleName", "Na&me:", "txtRuleName", "What the rule is for.");
  txtCalledNumber_ = Field(grid, 1, "lblCalledNumber", "&Called number:", "txtCalledNumber",
                           "The number dialled (DID): * any digits, ? one, [0-9] one of a set.");
  txtLine_ = Field(grid, 2, "lblLine", "L&ine:", "txtLine", "The line it came in on (pattern).");
  txtSenderID_ = Field(grid, 3, "lblSenderID", "&Sender ID:", "txtSenderID",
                       "The sender's station ID (TSI), a pattern.");
  txtHours_ = Field(grid, 4, "lblHours", "&Hours:", "txtHours",
                    "HH:MM-HH:MM, for example 18:00-08:00; empty: always.");
  txtDestinations_ = new QPlainTextEdit(rule);
  txtDestinations_->setObjectName("txtDestinations");
  txtDestinations_->setAccessibleName("Destinations");
  txtDestinations_->setTabChangesFocus(true);
  txtDestinations_->setToolTip(
      "One destination a line: folder=/srv/fax; formats=TIFF,PDF; name={date}_{id} | "
      "mail=a@example.com; subject=Fax from {tsi} | printer=Office | "
      "program=/usr/local/bin/x; arg={pdf}; timeout=60");
  auto* destinations_label = new QLabel("&Goes to:", rule);
  destinations_label->setObjectName("lblDestinations");
  destinations_label->setBuddy(txtDestinations_);
  grid->addWidget(destinations_label, 5, 0, Qt::AlignTop);
  grid->addWidget(txtDestinations_, 5, 1);

  auto* sample = new QGroupBox("Sample fax", this);
  sample->setObjectName("fraSample");
  auto* sample_grid = new QGridLayout(sample);
  txtSampleNumber_ = Field(sample_grid, 0, "lblSampleNumber", "Called num&ber:", "txtSampleNumber",
                           "The number the sample fax was sent to.");
  txtSampleLine_ = Field(sample_grid, 1, "lblSampleLine", "Line:", "txtSampleLine",
                         "The line the sample fax came in on.");
  txtSampleLine_->setText("Software line");
  txtSampleSender_ = Field(sample_grid, 2, "lblSampleSender", "Sender ID:", "txtSampleSender",
                           "The sample fax's station ID.");
  txtSampleTime_ = Field(sample_grid, 3, "lblSampleTime", "Time:", "txtSampleTime",
                         "When the sample fax arrives (HH:MM).");
  txtSampleTime_->setText("12:00");
  FitTextBox(txtSampleNumber_, "+49 30 1234567890");
  FitTextBox(txtSampleLine_, "Software line 10");
  FitTextBox(txtSampleSender_, "+49 30 1234567890");
  FitTextBox(txtSampleTime_, "00:00");
  auto* test = Button(this, "cmdTestRule", "Test This R&ule",
                      "Route the sample fax through the rules as the form has them.");
  auto* save = Button(this, "cmdSaveRules", "Sa&ve Rules", "Store the rules for the fax server.");
  lblOutcome_ = new QLabel(this);
  lblOutcome_->setObjectName("lblOutcome");
  lblOutcome_->setAccessibleName("Outcome");
  lblOutcome_->setWordWrap(true);
  // The outcome repeats rule names and subjects as typed; plain text keeps a < in them from being
  // read as markup.
  lblOutcome_->setTextFormat(Qt::PlainText);
  lblOutcome_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* list_buttons = new QHBoxLayout;
  for (QPushButton* button : {add, remove, up, down})
    list_buttons->addWidget(button);
  auto* left = new QVBoxLayout;
  left->addWidget(rules_label);
  left->addWidget(lstRules_, 1);
  left->addLayout(list_buttons);
  auto* right = new QVBoxLayout;
  right->addWidget(rule, 2);
  right->addWidget(sample);
  auto* actions = new QHBoxLayout;
  actions->addWidget(test);
  actions->addStretch(1);
  actions->addWidget(save);
  right->addLayout(actions);
  right->addWidget(lblOutcome_);
  auto* columns = new QHBoxLayout(this);
  columns->addLayout(left, 1);
  columns->addLayout(right, 2);

  // When this runs the list is already on the new row, while shown_ still names the old one: the
  // form is first stored in the old rule, then filled from the new. The other way round the edits
  // would be lost.
  connect(lstRules_, &QListWidget::currentRowChanged, this, [this](int row) {
    TakeForm();
    ShowRule(row);
  });
  connect(add, &QPushButton::clicked, this, &RoutingTab::cmdAddRule_Click);
  connect(remove, &QPushButton::clicked, this, &RoutingTab::cmdRemoveRule_Click);
  connect(up, &QPushButton::clicked, this, [this] { MoveRule(-1); });
  connect(down, &QPushButton::clicked, this, [this] { MoveRule(1); });
  connect(test, &QPushButton::clicked, this, [this] { cmdTestRule_Click(); });
  connect(save, &QPushButton::clicked, this, [this] { cmdSaveRules_Click(); });
  Load();
}

void RoutingTab::Load() {
  inbound::RoutingTable table = inbound::LoadRoutingTable();
  rules_ = table.rules;
  // A table without a default rule still gets one to edit here; as long as it has no destinations,
  // FormTable leaves it out again.
  default_rule_ = table.default_rule.value_or(inbound::RoutingRule{"Default", "", "", "", "", {}});
  // Keeps the old form text from being written over the rules just loaded.
  shown_ = -1;
  // While the list is rebuilt, a change of the current row must not run TakeForm and ShowRule.
  lstRules_->blockSignals(true);
  lstRules_->clear();
  for (const inbound::RoutingRule& rule : rules_)
    lstRules_->addItem(Q(rule.name));
  lstRules_->addItem("(Default rule)");
  lstRules_->blockSignals(false);
  lstRules_->setCurrentRow(0);
  // setCurrentRow sends a signal only if the row changes, so the form is filled here in either
  // case.
  ShowRule(0);
}

void RoutingTab::ShowRule(int row) {
  shown_ = row;
  const bool is_default = IsDefaultRow(row);
  const inbound::RoutingRule empty;
  const inbound::RoutingRule& rule = row < 0      ? empty
                                     : is_default ? default_rule_
                                                  : rules_[static_cast<size_t>(row)];
  txtRuleName_->setText(Q(rule.name));
  txtCalledNumber_->setText(Q(rule.called_number));
  txtLine_->setText(Q(rule.line));
  txtSenderID_->setText(Q(rule.sender_id));
  txtHours_->setText(Q(rule.hours));
  for (QLineEdit* matcher : {txtCalledNumber_, txtLine_, txtSenderID_, txtHours_})
    matcher->setEnabled(!is_default);
  QString lines;
  for (const inbound::Destination& destination : rule.destinations)
    lines += Q(inbound::DestinationLine(destination)) + "\n";
  txtDestinations_->setPlainText(lines);
}

// Writes the form back to the rule it was filled from. With three rules, shown_ 0 to 2 is a rule
// and 3 the default rule; -1 means the form belongs to none, and nothing is written.
void RoutingTab::TakeForm() {
  if (shown_ < 0 || shown_ > static_cast<int>(rules_.size()))
    return;
  inbound::RoutingRule& rule =
      IsDefaultRow(shown_) ? default_rule_ : rules_[static_cast<size_t>(shown_)];
  rule.name = S(txtRuleName_->text());
  // The default rule keeps its fixed list caption and takes no matchers from the disabled boxes.
  if (!IsDefaultRow(shown_)) {
    rule.called_number = S(txtCalledNumber_->text());
    rule.line = S(txtLine_->text());
    rule.sender_id = S(txtSenderID_->text());
    rule.hours = S(txtHours_->text());
    lstRules_->item(shown_)->setText(Q(rule.name));
  }
  // The list is built anew from the text. ShowRule ends each line with a newline, so splitting
  // leaves an empty piece at the end; that and blank lines are skipped.
  rule.destinations.clear();
  for (const QString& line : txtDestinations_->toPlainText().split('\n')) {
    if (line.trimmed().isEmpty())
      continue;
    std::string problem;
    inbound::Destination destination = inbound::ParseDestinationLine(S(line), &problem);
    // A line that does not read stays as the text it is, to be refused.
    if (!problem.empty())
      destination.folder = "\x01" + problem;
    rule.destinations.push_back(destination);
  }
}

// Returns the table even when *problem is set, so callers test problem before they use it.
inbound::RoutingTable RoutingTab::FormTable(QString* problem) {
  TakeForm();
  inbound::RoutingTable table;
  table.rules = rules_;
  if (!default_rule_.destinations.empty())
    table.default_rule = default_rule_;
  problem->clear();
  // Finds the mark TakeForm puts in front of the message: rfind from position 0 matches only at
  // the start of folder, and substr(1) drops the mark.
  auto unreadable = [&](const inbound::RoutingRule& rule) {
    for (const inbound::Destination& destination : rule.destinations)
      if (destination.folder.rfind("\x01", 0) == 0)
        return "rule \"" + Q(rule.name) + "\": " + Q(destination.folder.substr(1));
    return QString();
  };
  for (const inbound::RoutingRule& rule : table.rules)
    if (problem->isEmpty())
      *problem = unreadable(rule);
  if (problem->isEmpty())
    *problem = unreadable(default_rule_);
  return table;
}

QString RoutingTab::cmdSaveRules_Click() {
  QString problem;
  inbound::RoutingTable table = FormTable(&problem);
  // The store is asked only when each line could be read; SaveRoutingTable then returns an empty
  // text or the reason it refused.
  if (problem.isEmpty())
    problem = Q(inbound::SaveRoutingTable(table));
  lblOutcome_->setText(problem.isEmpty() ? "The rules are saved." : "Not saved: " + problem);
  return problem;
}

QString RoutingTab::cmdTestRule_Click() {
  QString problem;
  inbound::RoutingTable table = FormTable(&problem);
  QString outcome;
  if (!problem.isEmpty()) {
    outcome = "Not routed: " + problem;
  } else {
    const QString clock = txtSampleTime_->text().trimmed();
    // Minutes since midnight: 18:30 gives 18 * 60 + 30 = 1110. A text that is not five characters
    // with a colon in the middle, such as 9:30, counts as noon, 720.
    const int minute = clock.size() == 5 && clock[2] == ':'
                           ? clock.left(2).toInt() * 60 + clock.mid(3).toInt()
                           : 12 * 60;
    const inbound::RouteQuery query{S(txtSampleNumber_->text()), S(txtSampleLine_->text()),
                                    S(txtSampleSender_->text()), minute};
    const inbound::RoutingRule* rule = inbound::SelectRule(table, query);
    if (rule == nullptr) {
      outcome = "No rule takes the sample fax; it stays in the received log.";
    } else {
      // File names and subjects are expanded from a made-up fax with the sample's values. The
      // typed time only helped to choose the rule; received_at is the present moment.
      fax::ReceivedEntry sample;
      sample.id = 1234;
      sample.received_at = time(nullptr);
      sample.remote_id = query.sender_id;
      sample.called_number = query.called_number;
      sample.port = query.line;
      sample.pages = 1;
      const inbound::FaxFields fields = inbound::FieldsOf(sample);
      outcome = "Rule \"" + Q(rule->name) + "\" takes the sample fax:";
      for (const inbound::Destination& d : rule->destinations) {
        outcome += "\n- " + Q(inbound::DescribeDestination(d));
        if (d.kind == inbound::DestinationKind::kFolder)
          outcome += " as " + Q(inbound::SafeFileName(d.file_name, fields)) + ".*";
        else if (d.kind == inbound::DestinationKind::kMail)
          outcome +=
              ", subject \"" + Q(inbound::OneLine(inbound::Expand(d.subject, fields))) + "\"";
      }
      // Looks at the chosen rule alone, so a test without this warning does not mean that a save
      // will succeed.
      if (std::string why = inbound::RuleProblem(*rule); !why.empty())
        outcome += "\nBut it cannot be saved: " + Q(why);
    }
  }
  lblOutcome_->setText(outcome);
  return outcome;
}

void RoutingTab::cmdAddRule_Click() {
  TakeForm();
  const int row = static_cast<int>(rules_.size());
  rules_.push_back(inbound::RoutingRule{"New rule", "", "", "", "", {}});
  lstRules_->insertItem(row, "New rule");
  // The new rule takes over the default rule's row number. With two rules the default was row 2;
  // now row 2 is the new rule, and a shown_ left at 2 would make TakeForm write the default's form
  // into it.
  shown_ = -1;
  lstRules_->setCurrentRow(row);
  txtRuleName_->setFocus();
}

void RoutingTab::cmdRemoveRule_Click() {
  const int row = lstRules_->currentRow();
  if (row < 0 || IsDefaultRow(row))
    return;
  rules_.erase(rules_.begin() + row);
  // The form still holds the removed rule, and its old row number now belongs to the next one.
  // TakeForm must not write there.
  shown_ = -1;
  delete lstRules_->takeItem(row);
  ShowRule(lstRules_->currentRow());
}

void RoutingTab::MoveRule(int by) {
  const int row = lstRules_->currentRow();
  const int to = row + by;
  // Stops at both ends: row 0 cannot go up, and the last rule cannot go below the default rule.
  if (row < 0 || IsDefaultRow(row) || to < 0 || to >= static_cast<int>(rules_.size()))
    return;
  // Before the swap, so that typed text moves along with its rule.
  TakeForm();
  std::swap(rules_[static_cast<size_t>(row)], rules_[static_cast<size_t>(to)]);
  lstRules_->item(row)->setText(Q(rules_[static_cast<size_t>(row)].name));
  lstRules_->item(to)->setText(Q(rules_[static_cast<size_t>(to)].name));
  // The form shows the rule that is now at to, while shown_ still names row, where its neighbour
  // has moved. Left so, the row change would overwrite the neighbour.
  shown_ = -1;
  lstRules_->setCurrentRow(to);
}

}  // namespace telquin
