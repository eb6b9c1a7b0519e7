// Tagged settings: controls bound to the settings store, and the password
// scrambling.
#include "app_error.h"
#include "postvane.h"
#include "scramble.h"
#include "text.h"

namespace postvane {

std::string GetTag(const std::string& tag, const std::string& name) {
  // The added comma ends the last value too. For "Section=Settings,Item=Port" and "Item" the
  // pattern is found at 17, the value starts at 22 and the comma at 26 closes it, giving "Port".
  // The match is case-sensitive and takes the first hit, and a value cannot hold a comma.
  std::string search = TrimBlanks(tag) + ",";
  std::string pattern = TrimBlanks(name) + "=";
  size_t at = search.find(pattern);
  if (at == std::string::npos)
    return "";
  size_t start = at + pattern.size();
  return search.substr(start, search.find(',', start) - start);
}

ControlTags Postvane::GetTags(const BoundControl& control) {
  PrintToDebugFile(true, "GetTags", {control.Name()});
  std::string tag = control.Tag();
  ControlTags tags;
  for (auto [name, target] :
       {std::pair<const char*, std::string*>{"Section", &tags.section}, {"Item", &tags.key}}) {
    PrintToDebugFile(true, "GetTag", {tag, name});
    *target = GetTag(tag, name);
  }
  PrintToDebugFile(true, "GetTag", {tag, "Encrypt"});
  // Only the exact spelling "True" turns scrambling on; an absent Encrypt entry means plain text.
  tags.encrypt = GetTag(tag, "Encrypt") == "True";
  return tags;
}

void Postvane::LoadFields(const std::string& section) {
  try {
    for (BoundControl* control : controls_) {
      ControlTags tags = GetTags(*control);
      if (!EqualsIgnoreCase(tags.section, section))
        continue;
      std::string value = store_.Read(tags.section, tags.key);
      switch (control->Kind()) {
        case ControlKind::kTextBox:
          // A key missing from the store reads as "", so its text box is emptied.
          control->SetText(tags.encrypt ? Decrypt(value) : value);
          break;
        case ControlKind::kCheckBox:
          // A check box is only ever ticked here: one that is already ticked stays so whatever the
          // store holds, whereas an option button is set both ways.
          if (IsTrue(value))
            control->SetChecked(true);
          break;
        case ControlKind::kOptionButton:
          control->SetChecked(IsTrue(value));
          break;
      }
    }
    if (BoundControl* box = Control("txtDebugFile"))
      previous_debug_file_ = box->Text();
  } catch (const telquin::AppError& error) {
    ReportError("LoadFields", "", error.number(), error.description());
  } catch (const std::exception& error) {
    ReportError("LoadFields", "", telquin::kInvalidProcedureCall, error.what());
  }
}

void Postvane::SaveFields(const std::string& section) {
  try {
    Entry("SaveFields");
    for (BoundControl* control : controls_) {
      ControlTags tags = GetTags(*control);
      if (!EqualsIgnoreCase(tags.section, section))
        continue;
      std::string value;
      if (control->Kind() == ControlKind::kTextBox) {
        value = tags.encrypt ? Encrypt(control->Text()) : control->Text();
      } else {
        value = control->Checked() ? "True" : "False";
      }
      // Each Write saves the whole file at once, so when one throws, the controls before it are
      // already stored and the rest are not.
      store_.Write(tags.section, tags.key, value);
    }
  } catch (const telquin::AppError& error) {
    ReportError("SaveFields", "", error.number(), error.description());
  } catch (const std::exception& error) {
    ReportError("SaveFields", "", telquin::kInvalidProcedureCall, error.what());
  }
}

std::string Postvane::ScramblingKey() const {
  // A setting, so a site can use its own key; command-file writers must match it.
  std::string key = store_.Read("Security", "ScramblingKey");
  return key.empty() ? kDefaultScramblingKey : key;
}

std::string Postvane::Encrypt(const std::string& text, const std::string& key) {
  // The log gets the mask in place of the password, which shows only whether there was one.
  Entry("Encrypt", {text.empty() ? "" : kPasswordMask});
  // The postvane:: prefix picks the free function, since the member of the same name hides it. An
  // empty key makes that function use ScramblingKey().
  return postvane::Encrypt(text, key, ScramblingKey());
}

std::string Postvane::Decrypt(const std::string& text, const std::string& key) {
  Entry("Decrypt", {text.empty() ? "" : kPasswordMask});
  return postvane::Decrypt(text, key, ScramblingKey());
}

}  // namespace postvane
