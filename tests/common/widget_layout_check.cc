/*
 * Walks the widget tree below a window and gathers a line of text for each geometry or text
 * problem. Walk tests a widget's place against its parent's usable area and against the window,
 * has CheckText measure its text, then goes down into its children. All of them append to one
 * vector, so the result lists a parent's faults before those of its children. Nothing is changed
 * in the widgets.
 */
#include "widget_layout_check.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTabBar>

namespace telquin::test {
namespace {

QString Shown(QString text) {
  // "&Save" shows as "Save"; "&&" as "&".
  text.replace("&&", "\x01");
  // The doubled sign is parked as \x01 first, or this line would remove it too: "A && &B" becomes
  // "A \x01 B" here and "A & B" in the end.
  text.remove('&');
  text.replace('\x01', '&');
  return text;
}

std::string Name(const QWidget* widget) {
  QString name = widget->objectName();
  if (name.isEmpty()) {
    // A button without an object name and with the text "&OK" is reported as QPushButton "&OK",
    // with the raw text.
    name = widget->metaObject()->className();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
      name += " \"" + button->text() + "\"";
    else if (auto* label = qobject_cast<const QLabel*>(widget))
      name += " \"" + label->text() + "\"";
  }
  return name.toStdString();
}

std::string Rect(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// The part of a frame its children may use: below its caption.
QRect UsableArea(const QWidget* parent) {
  auto* box = qobject_cast<const QGroupBox*>(parent);
  if (box == nullptr || box->title().isEmpty())
    return parent->rect();
  QStyleOptionGroupBox option;
  option.initFrom(box);
  option.text = box->title();
  option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
  const QRect label =
      box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
  QRect area = box->rect();
  // QRect's bottom is the last row inside it, so a caption ending at y 14 leaves an area from y 15
  // down. The other three edges stay.
  area.setTop(label.bottom() + 1);
  return area;
}

// Picks the measure by widget type; a type without a branch adds no fault. Width and height are
// tested apart, so one widget can give two lines.
void CheckText(const QWidget* widget, std::vector<std::string>& faults) {
  const QFontMetrics metrics = widget->fontMetrics();
  auto cut = [&](const std::string& what, int needed, int has) {
    faults.push_back(Name(widget) + ": " + what + " needs " + std::to_string(needed) + " px, has " +
                     std::to_string(has));
  };
  if (auto* label = qobject_cast<const QLabel*>(widget)) {
    // A wrapping label can trade width for height, so the one-line measure does not fit it.
    if (label->text().isEmpty() || label->wordWrap())
      return;
    const QSize hint = label->sizeHint();
    if (hint.width() > label->width())
      cut("caption width", hint.width(), label->width());
    if (metrics.height() > label->height())
      cut("caption height", metrics.height(), label->height());
  } else if (auto* button = qobject_cast<const QPushButton*>(widget)) {
    // Counts only the text and the frame on both sides, as a size hint may include padding the
    // text can do without. Text of 60 px with a 2 px frame needs 64.
    const int text = metrics.horizontalAdvance(Shown(button->text()));
    const int margin = 2 * widget->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    if (text + margin > button->width())
      cut("caption width", text + margin, button->width());
    if (metrics.height() > button->height())
      cut("caption height", metrics.height(), button->height());
  } else if (qobject_cast<const QCheckBox*>(widget) || qobject_cast<const QRadioButton*>(widget)) {
    // The hint includes the indicator and the gap beside it, which the text width alone would
    // miss.
    const QSize hint = widget->sizeHint();
    if (hint.width() > widget->width())
      cut("caption and box width", hint.width(), widget->width());
    if (metrics.height() > widget->height())
      cut("caption height", metrics.height(), widget->height());
  } else if (auto* box = qobject_cast<const QLineEdit*>(widget)) {
    if (box->text().isEmpty())
      return;
    // The option is filled by hand because QLineEdit's own initStyleOption is protected.
    QStyleOptionFrame option;
    option.initFrom(box);
    option.rect = box->rect();
    option.lineWidth =
        box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box) : 0;
    const QRect contents = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
    // With contents 100 px wide and text margins of 1 px on each side, 94 px are left for the
    // text.
    const QMargins margins = box->textMargins();
    // QLineEdit keeps 2 px beside its text on each side.
    const int room = contents.width() - margins.left() - margins.right() - 4;
    // In the other echo modes the text on screen differs from the stored text, and it is the shown
    // one that must fit.
    const QString text = box->echoMode() == QLineEdit::Normal ? box->text() : box->displayText();
    const int needed = metrics.horizontalAdvance(text);
    if (needed > room)
      cut("text \"" + text.toStdString() + "\"", needed, room);
    if (metrics.height() > contents.height())
      cut("text height", metrics.height(), contents.height());
  } else if (auto* frame = qobject_cast<const QGroupBox*>(widget)) {
    const int needed = metrics.horizontalAdvance(frame->title());
    if (needed > frame->width())
      cut("caption", needed, frame->width());
  } else if (auto* tabs = qobject_cast<const QTabBar*>(widget)) {
    for (int i = 0; i < tabs->count(); ++i) {
      // Tab rectangles are in the bar's own coordinates. A tab can fail both tests: lying beyond
      // the bar's edge and being narrower than its text.
      const QRect tab = tabs->tabRect(i);
      if (!tabs->rect().contains(tab))
        faults.push_back(Name(widget) + ": tab \"" + tabs->tabText(i).toStdString() + "\" at " +
                         Rect(tab) + " lies outside the bar " + Rect(tabs->rect()));
      const int needed = metrics.horizontalAdvance(Shown(tabs->tabText(i)));
      if (needed > tab.width())
        cut("tab \"" + tabs->tabText(i).toStdString() + "\"", needed, tab.width());
    }
  }
}

void Walk(const QWidget* window, const QWidget* widget, std::vector<std::string>& faults) {
  for (const QObject* child : widget->children()) {
    auto* w = qobject_cast<const QWidget*>(child);
    // A child dialog is a window of its own and is not placed inside this one. Visibility is asked
    // relative to the window, so pages hidden behind another tab are passed over.
    if (w == nullptr || w->isWindow() || !w->isVisibleTo(window))
      continue;
    // The insides of a list, a table or a text area scroll; a line edit's and
    // a tab bar's parts are their own business.
    const bool inner = qobject_cast<const QAbstractScrollArea*>(widget) != nullptr ||
                       qobject_cast<const QLineEdit*>(widget) != nullptr ||
                       qobject_cast<const QTabBar*>(widget) != nullptr;
    // The test is on the parent, so a list or a line edit is itself checked, while its parts and
    // all below them are skipped.
    if (inner)
      continue;
    const QRect area = UsableArea(widget);
    // geometry() is in the parent's coordinates, the same as the usable area.
    if (!area.contains(w->geometry()))
      faults.push_back(Name(w) + " at " + Rect(w->geometry()) + " lies outside " + Name(widget) +
                       "'s " + Rect(area));
    // Fitting the parent is not enough, because the parent may itself stick out. A child at 10,10
    // in a frame at 300,0 lies at 310,10 in the window.
    const QRect in_window(w->mapTo(window, QPoint(0, 0)), w->size());
    if (!window->rect().contains(in_window))
      faults.push_back(Name(w) + " at " + Rect(in_window) + " lies outside the window " +
                       Rect(window->rect()));
    CheckText(w, faults);
    Walk(window, w, faults);
  }
}

}  // namespace

// The window's own text and place are not checked, only its descendants. An empty result means
// that no fault was found.
std::vector<std::string> LayoutFaults(const QWidget* window) {
  std::vector<std::string> faults;
  Walk(window, window, faults);
  return faults;
}

}  // namespace telquin::test
