// The Received and Routing tabs, and a screen reader's walk over every tab.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <ctime>
#include <map>

#include "fax_control.h"
#include "fax_store.h"
#include "panel_support.h"
#include "routing_rules.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// Trimming makes a name of blanks count as no name, and a widget without an accessible interface
// gives the same empty result.
QString SpokenName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(QAccessible::Name).trimmed() : QString();
}

// Visits the tabs one after another and collects the nameless controls instead of stopping at the
// first, so one failure lists them all with tab, class and object name.
TEST(Accessibility, EveryFocusableControlOfEveryTabHasAName) {
  test::IsolatedEnv env;
  test::Panel panel(test::QuietOptions());
  panel.window->show();
  auto* tabs = panel.Find<QTabWidget>("sstMain");
  ASSERT_NE(tabs, nullptr);
  QStringList unnamed;
  int checked = 0;
  for (int tab = 0; tab < tabs->count(); ++tab) {
    // A tab widget hides the pages that are not current, and isVisibleTo would then skip their
    // controls, so each tab has to be selected before its walk.
    tabs->setCurrentIndex(tab);
    QApplication::processEvents();
    for (QWidget* widget : tabs->widget(tab)->findChildren<QWidget*>()) {
      if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(panel.window.get()))
        continue;
      ++checked;
      if (SpokenName(widget).isEmpty())
        unnamed << tabs->tabText(tab) + ": " + widget->metaObject()->className() + " " +
                       widget->objectName();
    }
  }
  // Guards against an empty pass: a walk that found few or no controls would have nothing unnamed
  // to report.
  EXPECT_GT(checked, 40);
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
  EXPECT_EQ(SpokenName(panel.Find<QWidget>("lstFaxPort")), "Fax COM Ports");
  EXPECT_EQ(SpokenName(panel.Find<QWidget>("fxmDisplay")), "Fax Status");
  // What the walk finds: a list named only through its label's buddy says
  // nothing.
  panel.Find<QWidget>("lstFaxPort")->setAccessibleName(QString());
  EXPECT_EQ(SpokenName(panel.Find<QWidget>("lstFaxPort")), "");
}

// The access key of a caption ("Sa&ve" -> 'v'), 0 when none.
QChar AccessKey(const QString& caption) {
  // Stopping one short of the end keeps caption[i + 1] in range, so a lone "&" at the end gives no
  // key.
  for (int i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&')
      continue;
    // Lower case makes "&Save" and "&send" count as the same key.
    if (caption[i + 1] != '&')
      return caption[i + 1].toLower();
    // A doubled "&" is a literal one, so both are passed over. In "Q&&A &Go" this skips to the "A"
    // and finds 'g'; without it the second "&" would yield 'a'.
    ++i;
  }
  return QChar();
}

TEST(Accessibility, TheNewTabsAccessKeysClashWithNoOtherOnTheTabOrTheTabBar) {
  test::IsolatedEnv env;
  test::Panel panel(test::QuietOptions());
  panel.window->show();
  auto* tabs = panel.Find<QTabWidget>("sstMain");
  for (int tab : {5, 6, 7}) {
    tabs->setCurrentIndex(tab);
    QApplication::processEvents();
    // Starts empty for each tab, because the same key on two different tabs is no clash.
    std::map<QChar, QString> keys;
    QStringList clashes;
    auto take = [&](const QString& caption) {
      const QChar key = AccessKey(caption);
      if (key.isNull())
        return;
      if (keys.count(key) != 0)
        clashes << caption + " / " + keys[key];
      // The newest caption replaces the older one, so a third caption with the same key is
      // reported against the second.
      keys[key] = caption;
    };
    // The tab captions go in first, since their keys work whichever page is open and so compete
    // with every control on it.
    for (int i = 0; i < tabs->count(); ++i)
      take(tabs->tabText(i));
    for (QWidget* widget : tabs->widget(tab)->findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(panel.window.get()))
        continue;
      // An "&" in a QLabel only acts as an access key when the label has a buddy, so other labels
      // are left out.
      if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->buddy())
        take(label->text());
      else if (auto* button = qobject_cast<QPushButton*>(widget))
        take(button->text());
    }
    EXPECT_TRUE(clashes.isEmpty())
        << tabs->tabText(tab).toStdString() << ": " << clashes.join(", ").toStdString();
    // Counts distinct keys, so the test cannot pass merely because the loops gathered too few
    // captions.
    EXPECT_GT(keys.size(), 7u);
  }
}

// Takes one rule through a refused save, a trial on sample faxes and a successful save, reading
// the stored table back to see what each save really wrote.
TEST(RoutingTab, ABadPatternIsRefusedWithItsReasonAndTheSampleFaxFindsItsRule) {
  test::IsolatedEnv env;
  test::Panel panel(test::QuietOptions());
  auto* tabs = panel.Find<QTabWidget>("sstMain");
  tabs->setCurrentIndex(6);
  auto* rules = panel.Find<QListWidget>("lstRules");
  ASSERT_NE(rules, nullptr);
  ASSERT_EQ(rules->count(), 1) << "only the default rule";
  panel.Find<QPushButton>("cmdAddRule")->click();
  panel.Find<QLineEdit>("txtRuleName")->setText("Sales");
  // The unclosed "[" has index 3 in the string; the message counts from 1 and so says position 4.
  panel.Find<QLineEdit>("txtCalledNumber")->setText("555[01");
  panel.Find<QPlainTextEdit>("txtDestinations")
      ->setPlainText("folder=/srv/sales; formats=PDF; name=sales_{tsi}_{id}\n");
  panel.Find<QPushButton>("cmdSaveRules")->click();
  const QString refused = panel.Find<QLabel>("lblOutcome")->text();
  EXPECT_TRUE(refused.startsWith("Not saved:")) << refused.toStdString();
  EXPECT_TRUE(refused.contains("\"[\" at position 4 is not closed")) << refused.toStdString();
  // A refused save must leave the stored table untouched, not keep a half-valid rule.
  EXPECT_TRUE(inbound::LoadRoutingTable().rules.empty());

  // For 5551234 the pattern matches "555" literally, "1" from the set and "234" by the star;
  // 4441234 already fails on its first digit.
  panel.Find<QLineEdit>("txtCalledNumber")->setText("555[01]*");
  panel.Find<QLineEdit>("txtSampleNumber")->setText("5551234");
  panel.Find<QLineEdit>("txtSampleSender")->setText("ACME/x");
  // The table in the store is still empty here, so the trial has to work on the rules as edited in
  // the tab.
  panel.Find<QPushButton>("cmdTestRule")->click();
  const QString routed = panel.Find<QLabel>("lblOutcome")->text();
  EXPECT_TRUE(routed.startsWith("Rule \"Sales\" takes the sample fax")) << routed.toStdString();
  // The slash in the sender "ACME/x" comes out as an underscore, so it cannot split the file name
  // into a folder and a file.
  EXPECT_TRUE(routed.contains("as sales_ACME_x_1234.*")) << routed.toStdString();
  panel.Find<QLineEdit>("txtSampleNumber")->setText("4441234");
  panel.Find<QPushButton>("cmdTestRule")->click();
  EXPECT_TRUE(panel.Find<QLabel>("lblOutcome")->text().startsWith("No rule takes"));

  panel.Find<QPushButton>("cmdSaveRules")->click();
  EXPECT_EQ(panel.Find<QLabel>("lblOutcome")->text(), "The rules are saved.");
  // The list also shows the default rule, but the stored table holds only the added one, hence 1
  // and not 2.
  ASSERT_EQ(inbound::LoadRoutingTable().rules.size(), 1u);
  // The placeholders are stored unexpanded, so they can be filled in for each fax.
  EXPECT_EQ(inbound::LoadRoutingTable().rules[0].destinations[0].file_name, "sales_{tsi}_{id}");
  // A destination line that does not read is refused too.
  panel.Find<QPlainTextEdit>("txtDestinations")->setPlainText("fax=/srv\n");
  panel.Find<QPushButton>("cmdSaveRules")->click();
  EXPECT_TRUE(panel.Find<QLabel>("lblOutcome")->text().contains("starts with folder="));
}

// Puts a fax with one failed delivery into the store, then checks that both grids show it and that
// the button resets the delivery in the store and on screen.
TEST(ReceivedView, ShowsTheReceivedLogAndTheDeliveriesAndDeliversAgain) {
  test::IsolatedEnv env;
  test::Panel panel(test::QuietOptions());
  const std::string image = test::BinDir() + "/../missing-on-purpose.tif";
  auto store = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
  fax::ReceivedFax received;
  received.remote_id = "ACME";
  received.called_number = "5550100";
  received.pages = 3;
  received.port = "Software line";
  received.image = image;
  const int64_t id = store->InsertReceived(received, time(nullptr));
  fax::Delivery mail;
  mail.index = 1;
  mail.target = "mail to orders@example.test";
  // The delivery is planned first and then read back, so the update below changes the store's own
  // row; the assertion keeps the [0] from indexing an empty list.
  ASSERT_TRUE(store->PlanDeliveries(id, "Default", {mail}, time(nullptr)));
  fax::Delivery failed = store->DeliveriesOf(id)[0];
  failed.state = "retry";
  failed.attempts = 2;
  failed.last_error = "421 try again later";
  store->UpdateDelivery(failed, time(nullptr));

  auto* tabs = panel.Find<QTabWidget>("sstMain");
  panel.window->show();
  // The rows are written before the tab is opened, so the grid has them to show without waiting
  // for the timer, which QuietOptions sets to a full day.
  tabs->setCurrentIndex(5);
  QApplication::processEvents();
  auto* grid = panel.Find<QTableWidget>("grdReceived");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(grid->item(0, 0)->text().toLongLong(), id);
  EXPECT_EQ(grid->item(0, 3)->text(), "ACME");
  EXPECT_EQ(grid->item(0, 4)->text(), "5550100");
  // A delivery waiting for a retry does not count as done, which gives 0 of 1.
  EXPECT_EQ(grid->item(0, 11)->text(), "0 of 1 done");
  // The deliveries grid follows the selected fax, so a row has to be selected before its contents
  // are checked.
  grid->selectRow(0);
  auto* deliveries = panel.Find<QTableWidget>("grdDeliveries");
  ASSERT_EQ(deliveries->rowCount(), 1);
  EXPECT_EQ(deliveries->item(0, 1)->text(), "retry");
  EXPECT_EQ(deliveries->item(0, 3)->text(), "421 try again later");
  // No events are processed between the click and the checks, so the store and the grid must both
  // be up to date when click() returns.
  panel.Find<QPushButton>("cmdDeliverAgain")->click();
  EXPECT_EQ(store->DeliveriesOf(id)[0].state, "pending");
  EXPECT_EQ(deliveries->item(0, 1)->text(), "pending");
}

}  // namespace
}  // namespace telquin
