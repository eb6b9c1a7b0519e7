// Any bytes as a .reg file for telquin-reg import: parsing never fails
// badly, and every value it yields comes back the same through an export.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto changes =
      telquin::ParseRegFile(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (!changes) {
    if (error.empty())
      abort();  // a refusal always says why
    return 0;
  }
  std::vector<telquin::RegKeyListing> keys;
  for (const telquin::RegChange& change : *changes) {
    if (change.action != telquin::RegChange::kSetValue)
      continue;
    keys.push_back({change.key_path, {{change.value_name, change.type, change.data}}});
  }
  std::vector<std::string> skipped;
  std::string text = telquin::FormatRegFile(telquin::RegRoot::kLocalMachine, keys, &skipped);
  auto again = telquin::ParseRegFile(text, &error);
  if (!again)
    abort();
  std::vector<const telquin::RegChange*> values;
  for (const telquin::RegChange& change : *again)
    if (change.action == telquin::RegChange::kSetValue)
      values.push_back(&change);
  if (values.size() + skipped.size() != keys.size())
    abort();
  if (skipped.empty()) {
    for (size_t i = 0; i < values.size(); ++i) {
      const telquin::RegRawValue& want = keys[i].values[0];
      if (values[i]->key_path != keys[i].path || values[i]->value_name != want.name ||
          values[i]->type != want.type || values[i]->data != want.data)
        abort();
    }
  }
  return 0;
}
