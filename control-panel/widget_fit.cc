/*
 * Measures text in a control's own font and style and fits the control, or its tool tip, to the
 * result. TextBoxWidthFor is the shared measure: FitTextBox turns it into a minimum width, and
 * WholePathTip compares it with the box's current width whenever the text, size or font changes.
 */
#include "widget_fit.h"

#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

namespace telquin {
namespace {

// QLineEdit keeps this much room beside its text on each side.
constexpr int kLineEditTextMargin = 2;

// The box is also the parent, so Qt deletes this object with it. The tool tip found at
// construction is kept as the base and each update starts from it, so old texts don't pile up.
class WholePathTip : public QObject {
 public:
  WholePathTip(QLineEdit* box) : QObject(box), box_(box), base_(box->toolTip()) {
    box->installEventFilter(this);
    connect(box, &QLineEdit::textChanged, this, &WholePathTip::Update);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == box_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
      Update();
    return QObject::eventFilter(watched, event);
  }

 private:
  void Update() {
    const QString text = box_->text();
    const bool fits = TextBoxWidthFor(box_, text) <= box_->width();
    box_->setToolTip(fits || text.isEmpty() ? base_ : base_ + "\n" + text);
  }

  QLineEdit* box_;
  QString base_;
};

}  // namespace

int TextBoxWidthFor(const QLineEdit* box, const QString& text) {
  QStyleOptionFrame option;
  option.initFrom(box);
  // The size is arbitrary, since only the width the style takes away counts: contents 194 wide out
  // of 200 add 6.
  option.rect = QRect(0, 0, 200, 30);
  option.lineWidth =
      box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box) : 0;
  const QRect contents = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
  const QMargins text_margins = box->textMargins();
  const QMargins margins = box->contentsMargins();
  // One more pixel for the cursor after the last character.
  return box->fontMetrics().horizontalAdvance(text) + 2 * kLineEditTextMargin + 1 +
         (option.rect.width() - contents.width()) + text_margins.left() + text_margins.right() +
         margins.left() + margins.right();
}

void FitTextBox(QLineEdit* box, const QString& sample) {
  // The minimum is only raised here, so a larger one already set stays.
  box->setMinimumWidth(std::max(box->minimumWidth(), TextBoxWidthFor(box, sample)));
}

void FitSmallButton(QPushButton* button) {
  const int text = button->fontMetrics().horizontalAdvance(button->text()) +
                   2 * button->fontMetrics().averageCharWidth();
  const int height = button->sizeHint().height();
  button->setFixedWidth(std::max(text, height));
}

void ShowWholePathAsToolTip(QLineEdit* box) {
  new WholePathTip(box);
}

}  // namespace telquin
