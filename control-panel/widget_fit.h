#pragma once
// Sizes taken from the text a control has to show, so that the window's
// layouts fit their text at any font and scale.

#include <QString>

class QLineEdit;
class QPushButton;

namespace telquin {

// The width the box needs to show the text whole.
int TextBoxWidthFor(const QLineEdit* box, const QString& text);
// At least wide enough for the sample, a typical value of the field.
void FitTextBox(QLineEdit* box, const QString& sample);
// A small button ("..."): its caption's width, and never narrower than high.
void FitSmallButton(QPushButton* button);
// The box's tool tip gains a second line with the whole text while the text
// is wider than the box, so a long path can always be read.
void ShowWholePathAsToolTip(QLineEdit* box);

}  // namespace telquin
