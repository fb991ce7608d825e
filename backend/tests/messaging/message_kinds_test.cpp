/*
 * Checks that the list of message kinds agrees with everything that depends on it: the parsing and
 * labelling of stored types, the unique index on notification_logs, the clean-up of duplicates and
 * the interface's own label function. One set of sample types, each paired with its kind, feeds
 * all the tests. The database tests insert two rows per type for the same day and count what
 * remains, so they see the index by its effect and not by its definition. The last test runs the
 * JavaScript function and compares its labels with the C++ ones.
 */
#include "messaging/message_kinds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/paths.h"
#include "core/text.h"
#include "store/engine.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "store/session.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace kv::messaging {
namespace {

using kv::testing::DataDirTest;

// Stored types of every kind: a fixed kind's name, a numbered kind's type
// for a few numbers, the ones the daily check writes by default among them.
std::vector<std::pair<std::string, const MessageKind*>> sample_types() {
  std::vector<std::pair<std::string, const MessageKind*>> out;
  for (const MessageKind* k : MESSAGE_KINDS) {
    if (!k->numbered()) {
      out.emplace_back(std::string(k->name), k);
      continue;
    }
    // Seven types per numbered kind; 15 and -1 make sure that neither two digits nor a minus sign
    // breaks a check.
    for (int64_t n : {0, 1, 2, 3, 7, 15, -1}) out.emplace_back(k->type(n), k);
  }
  return out;
}

TEST(MessageKindsTest, StoredTypesReadBackAsTheirKind) {
  EXPECT_EQ(kind::REMINDER.type(3), "reminder_3d");
  EXPECT_EQ(kind::OVERDUE.type(1), "overdue_1d");
  for (const auto& [type, k] : sample_types()) EXPECT_EQ(kind_of(type), k) << type;
  // Near misses: a missing number, a missing suffix, letters for digits, a sign without digits, a
  // longer word, nothing, and another letter case. Each must give no kind at all, not the closest
  // one.
  for (const char* other :
       {"reminder_d", "reminder_3", "reminder_xd", "overdue_-d", "renewals", "", "Renewal"})
    EXPECT_EQ(kind_of(other), nullptr) << other;
  // A type of no known kind is its own label, so such a row still shows something.
  EXPECT_EQ(type_label("otro_tipo"), "otro_tipo");
}

class MessageKindsIndexTest : public DataDirTest {
 protected:
  // Inserts two rows of each sample type for one subscription on one day and
  // gives, per type, how many the store kept.
  std::map<std::string, int> rows_kept_of_two(SQLite::Database& db) {
    // The log rows below refer to subscription 1, so its client and service must exist first. OR
    // IGNORE lets the helper run again on the same database.
    db.exec(
        "INSERT OR IGNORE INTO clients (id, name, whatsapp, phone_country, active) "
        "VALUES (1, 'Ana', '', 'CL', 1)");
    db.exec("INSERT OR IGNORE INTO services (id, name) VALUES (1, 'Video')");
    db.exec(
        "INSERT OR IGNORE INTO subscriptions (id, client_id, service_id, start_date, end_date, "
        "status) VALUES (1, 1, 1, '2024-01-01', '2024-02-01', 'active')");
    std::map<std::string, int> kept;
    for (const auto& [type, k] : sample_types()) {
      // The two rows differ in created_at but share local_day, so a refusal of the second can't
      // come from the time of day.
      for (const char* at : {"2024-05-10 12:00:00.000000", "2024-05-10 15:00:00.000000"}) {
        SQLite::Statement ins(db,
                              "INSERT INTO notification_logs (subscription_id, type, status, "
                              "created_at, local_day) VALUES (1, ?, 'pending', ?, '2024-05-10')");
        ins.bind(1, type);
        ins.bind(2, at);
        try {
          ins.exec();
        } catch (const SQLite::Exception& e) {
          // The extended code tells a unique violation from other constraint failures, so a broken
          // foreign key, for example, isn't taken for a refused duplicate.
          EXPECT_EQ(e.getExtendedErrorCode(), 2067) << type;  // UNIQUE
        }
      }
      SQLite::Statement count(db, "SELECT COUNT(*) FROM notification_logs WHERE type = ?");
      count.bind(1, type);
      count.executeStep();
      kept[type] = count.getColumn(0).getInt();
    }
    return kept;
  }

  void expect_one_per_day_exactly_for_once_per_day_kinds(const std::map<std::string, int>& kept) {
    for (const auto& [type, k] : sample_types())
      EXPECT_EQ(kept.at(type), k->once_per_day() ? 1 : 2) << type;
  }
};

TEST_F(MessageKindsIndexTest, TheIndexOfANewDatabaseCoversExactlyTheOncePerDayKinds) {
  store::init_db();
  kv::testing::restart_store();  // the engine holds the file for itself
  auto db = store::open_connection(kv::db_path());
  expect_one_per_day_exactly_for_once_per_day_kinds(rows_kept_of_two(*db));
}

TEST_F(MessageKindsIndexTest, TheIndexOfAnUpgradedDatabaseCoversExactlyTheOncePerDayKinds) {
  kv::ensure_data_dir();
  {
    // Builds a database with just the first step of the migration chain, so that init_db has an
    // existing file to upgrade. The inner scope closes this connection before that.
    auto raw = store::open_connection(kv::db_path());
    raw->exec(store::load_migration_config(backend_dir())->chain.front().sql);
  }
  store::init_db();
  kv::testing::restart_store();  // the engine holds the file for itself
  auto db = store::open_connection(kv::db_path());
  expect_one_per_day_exactly_for_once_per_day_kinds(rows_kept_of_two(*db));
}

TEST_F(MessageKindsIndexTest, DuplicatesResolvedBeforeAnUpgradeAreExactlyThoseOfOncePerDayKinds) {
  store::init_db();
  kv::testing::restart_store();  // the engine holds the file for itself
  auto db = store::open_connection(kv::db_path());
  // With the index in place the second row of a once-per-day kind would be refused, leaving no
  // duplicates to resolve.
  db->exec("DROP INDEX ux_notification_logs_daily");
  const auto before = rows_kept_of_two(*db);
  for (const auto& [type, k] : sample_types()) ASSERT_EQ(before.at(type), 2) << type;
  store::resolve_duplicate_reminders(*db, "local_day");
  for (const auto& [type, k] : sample_types()) {
    SQLite::Statement count(*db, "SELECT COUNT(*) FROM notification_logs WHERE type = ?");
    count.bind(1, type);
    count.executeStep();
    EXPECT_EQ(count.getColumn(0).getInt(), k->once_per_day() ? 1 : 2) << type;
  }
}

// The interface's typeLabel, taken from its screen as it is and run by node.
std::string interface_labels(const std::vector<std::string>& types) {
  const auto screen = frontend_dir() / "screens" / "notifications.js";
  const std::string source = read_whole_file(screen);
  // The lazy match ends at the first closing brace at the start of a line, so it relies on the
  // function's exact signature and on its body being indented.
  const std::regex function(R"(export function typeLabel\(t\) \{[\s\S]*?\n\})");
  std::smatch m;
  if (!std::regex_search(source, m, function)) return "typeLabel not found in " + screen.string();
  kv::testing::TempDir dir;
  const auto script = dir.path() / "labels.js";
  // The export keyword is cut off because the file runs as a plain script. The temporary stream
  // closes at the end of this statement, so the script is complete on disk before node reads it.
  std::ofstream(script) << m.str().substr(std::string("export ").size()) << "\n"
                        << "const types = " << nlohmann::json(types).dump() << ";\n"
                        << "process.stdout.write(JSON.stringify(types.map(typeLabel)));\n";
  std::string out;
  // Error output is merged in, so a script failure shows up in the failed comparison.
  FILE* node = popen(("node " + script.string() + " 2>&1").c_str(), "r");
  if (!node) return "node did not start";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, node)) > 0;) out.append(buf, n);
  pclose(node);
  return out;
}

TEST(MessageKindsTest, TheInterfaceReadsEveryKindAsTheListSays) {
#ifdef _WIN32
  GTEST_SKIP()
      << "runs the interface's own code with node, which the Windows build does not carry; "
         "the Linux run checks the same frontend files";
#endif
  std::vector<std::string> types;
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& [type, k] : sample_types()) {
    types.push_back(type);
    expected.push_back(type_label(type));
  }
  types.push_back("otro_tipo");
  expected.push_back("otro_tipo");
  // Compared as compact JSON text, which dump and JSON.stringify both write without spaces, so
  // order and count must match too.
  EXPECT_EQ(interface_labels(types), expected.dump());
  // The labels the interface has always shown.
  EXPECT_EQ(type_label("reminder_0d"), "Recordatorio: vence hoy");
  EXPECT_EQ(type_label("reminder_1d"), "Recordatorio: vence mañana");
  EXPECT_EQ(type_label("reminder_3d"), "Recordatorio: vence en 3 días");
  // One day takes the singular "día", two take "días".
  EXPECT_EQ(type_label("overdue_1d"), "Atraso: venció hace 1 día");
  EXPECT_EQ(type_label("overdue_2d"), "Atraso: venció hace 2 días");
  EXPECT_EQ(type_label("payment_request_mp"), "Pedido de pago (Mercado Pago)");
}

}  // namespace
}  // namespace kv::messaging
