// Implementation notes
//
// Each column is walked by rowid in pages. A page is read in a read session;
// its values with a salt of their own are decrypted in one batch (their keys
// derived in parallel) and encrypted again under the epoch with no session
// open; then one short write transaction stores them, each UPDATE matching
// the old value too, so a value rewritten meanwhile by a request keeps the
// request's value. Values that do not decrypt (another passphrase, damage)
// stay unchanged and are counted.

#include "store/reencryption.h"

#include <fmt/format.h>

#include "core/background_thread.h"
#include "core/logging.h"
#include "crypto/field_cipher.h"
#include "store/column_codec.h"
#include "store/session.h"
#include "store/store_state.h"

namespace kv::store {

namespace {

constexpr NamedLogger LOG{"kavorin.store.reencryption"};

constexpr int64_t PAGE = 500;

struct Pending {
  int64_t rowid;
  std::string old_value;
  std::string new_value;
};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& encrypted_columns() {
  static const std::vector<std::pair<std::string, std::string>> columns = {
      {"service_accounts", "account_password"},
      {"service_accounts", "access_token"},
      {"service_accounts", "invite_link"},
      {"notification_logs", "message"},
      {"invite_links", "link"},
      {"settings", "value"},
  };
  return columns;
}

ReencryptionResult reencrypt_own_salt_values(size_t batch, Engine* eng,
                                             const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop && stop->load(); };
  ReencryptionResult result;
  batch = std::max<size_t>(batch, 1);
  for (const auto& [table, column] : encrypted_columns()) {
    const std::string select = fmt::format(
        "SELECT rowid AS row_id, {1} AS stored FROM {0} WHERE rowid > ? AND substr({1}, 1, 9) = "
        "'enc::v1::' "
        "ORDER BY rowid LIMIT ?",
        table, column);
    const std::string update =
        fmt::format("UPDATE {0} SET {1} = ? WHERE rowid = ? AND {1} = ?", table, column);
    int64_t after = 0;
    for (bool more = true; more && !stopped();) {
      std::vector<Pending> page;
      {
        Session db(SessionMode::Read, eng);
        auto st = db.query(select, after, PAGE);
        int64_t rows = 0;
        while (st.executeStep()) {
          ++rows;
          after = st.getColumn("row_id").getInt64();
          std::string value = st.getColumn("stored").getString();
          if (crypto::has_own_salt(value)) page.push_back({after, std::move(value), {}});
        }
        more = rows == PAGE;
      }
      if (page.empty()) continue;

      std::vector<std::string> plain;
      plain.reserve(page.size());
      for (const Pending& p : page) plain.push_back(p.old_value);
      try {
        decode_columns(plain);
      } catch (const crypto::CryptoError&) {
        // Some value does not decrypt: take them one by one (keys are cached).
        for (size_t i = 0; i < page.size(); ++i) {
          try {
            plain[i] = decode_column(page[i].old_value);
          } catch (const crypto::CryptoError&) {
            plain[i].clear();
            page[i].old_value.clear();  // marks it unreadable
          }
        }
      }
      std::vector<Pending> ready;
      for (size_t i = 0; i < page.size(); ++i) {
        if (page[i].old_value.empty()) {
          ++result.unreadable;
          continue;
        }
        page[i].new_value = encode_column(plain[i]);
        ready.push_back(std::move(page[i]));
      }

      for (size_t start = 0; start < ready.size() && !stopped(); start += batch) {
        Session db(SessionMode::Write, eng);
        const size_t stop = std::min(ready.size(), start + batch);
        for (size_t i = start; i < stop; ++i)
          result.reencrypted += size_t(
              db.exec(update, Encoded{ready[i].new_value}, ready[i].rowid, ready[i].old_value));
        db.commit();
      }
    }
  }
  return result;
}

void stop_background_reencryption() { StoreState::current().stop_background(); }

void start_background_reencryption() {
  StoreState::current().start_background([](const std::atomic<bool>& stop) {
    // Its key derivations take half the cores, their helpers at the lowest
    // priority: the interface is served first while it runs.
    mark_background_thread();
    try {
      const ReencryptionResult r = reencrypt_own_salt_values(100, nullptr, &stop);
      if (r.reencrypted > 0)
        LOG->info("[Init] {} valor(es) cifrado(s) con sal propia cifrado(s) de nuevo",
                  r.reencrypted);
      if (r.unreadable > 0)
        LOG->warn("[Init] {} valor(es) cifrado(s) no se pudieron descifrar; quedan como estaban",
                  r.unreadable);
    } catch (const std::exception& e) {
      LOG->warn("[Init] Cifrado de valores antiguos interrumpido: {}", e.what());
    }
  });
}

}  // namespace kv::store
