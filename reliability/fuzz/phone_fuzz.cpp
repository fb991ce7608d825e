// The phone normaliser, fed any number text and region: it must never throw,
// and what it returns is either empty or digits only. (Normalising its own
// answer again need not give the same digits: libphonenumber keeps a leading
// zero of some odd inputs that a second reading drops.)
#include <cstdlib>

#include "phone/phone.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string country = kv::fuzz::as_text(data, 2);
  const std::string raw = kv::fuzz::as_text(data + 2, size - 2);
  const std::string e164 = kv::phone::normalize(raw, country);
  (void)kv::phone::is_valid(raw, country);
  (void)kv::phone::clean_phone_country(country);
  if (!e164.empty()) {
    for (char c : e164)
      if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
