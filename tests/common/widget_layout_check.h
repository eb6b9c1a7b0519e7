#pragma once
// Looks at a shown window as a user would: every control whose text is cut
// off, or which lies outside the window or outside the frame that holds it.

#include <string>
#include <vector>

class QWidget;

namespace telquin::test {

// One line per fault, naming the widget (its object name, or its class and
// text) and what is wrong. Only widgets shown in the window are looked at;
// the insides of lists, tables and text areas scroll and are left out.
std::vector<std::string> LayoutFaults(const QWidget* window);

}  // namespace telquin::test
