// The global search fed any text: the query built from it must be one that
// FTS5 accepts (the search statement never fails), and the search must
// answer without throwing.
#include <cstdlib>
#include <cstdio>

#include "fuzz_support.h"
#include "insights/search.h"
#include "store/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::prepare_process();
  const std::string text = kv::fuzz::as_text(data, size);
  kv::store::Session db;
  const auto answer = kv::insights::search(db, text, 10);
  if (answer.failed) {
    std::fprintf(stderr, "query %s refused by the full-text index\n",
                 kv::insights::build_fts_query(text).c_str());
    std::abort();
  }
  return 0;
}
