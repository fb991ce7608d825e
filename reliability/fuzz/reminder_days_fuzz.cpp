// The day-list parser of the reminder configuration, fed any text: it must
// return in-range whole numbers and never throw.
#include <cstdlib>

#include "fuzz_support.h"
#include "messaging/reminders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kv::fuzz::as_text(data, size);
  const auto days = kv::messaging::parse_reminder_days(text);
  // Each item yields at most one number, and there is at most one item per comma.
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  if (days.size() > commas + 1) std::abort();
  return 0;
}
