/*
 * Brings a database file to the current schema, then seeds it. init_db runs prepare_file on a
 * connection of its own and only afterwards opens a write session for the seeding. prepare_file
 * makes missing tables first, then runs the revision scripts, then makes the derived objects and
 * last fills the name keys; each step relies on the ones before it. A second run over a finished
 * file changes nothing in the schema, since each step acts just on what is missing or not yet
 * applied.
 */
#include "store/schema.h"

#include <spdlog/spdlog.h>

#include "core/paths.h"
#include "store/migrations.h"
#include "store/seed_catalogue.h"
#include "store/session.h"

namespace kv::store {

namespace {

// The head schema. Columns carry no SQL defaults: the program writes every
// value itself. Foreign keys have no ON DELETE action; the program deletes
// dependants first where a delete must take them along.
constexpr const char* TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS clients (
      id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, phone VARCHAR, email VARCHAR,
      whatsapp VARCHAR, phone_country VARCHAR(2) NOT NULL, telegram VARCHAR, notes TEXT,
      active BOOLEAN, created_at DATETIME, name_key TEXT))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS uq_clients_name_whatsapp_active
      ON clients (name, whatsapp) WHERE active = 1)",
    R"(CREATE TABLE IF NOT EXISTS services (
      id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, icon VARCHAR, color VARCHAR,
      description VARCHAR, default_price FLOAT, created_at DATETIME))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS ux_services_name_nocase
      ON services (name COLLATE NOCASE))",
    R"(CREATE TABLE IF NOT EXISTS service_accounts (
      id INTEGER PRIMARY KEY, service_id INTEGER REFERENCES services (id),
      alias VARCHAR NOT NULL, account_email VARCHAR, account_password TEXT, access_url VARCHAR,
      access_token TEXT, invite_link TEXT, max_slots INTEGER, model VARCHAR,
      monthly_cost FLOAT NOT NULL, cost_cycle VARCHAR NOT NULL, renewal_date DATE, notes TEXT,
      created_at DATETIME))",
    R"(CREATE TABLE IF NOT EXISTS subscriptions (
      id INTEGER PRIMARY KEY, client_id INTEGER REFERENCES clients (id),
      service_id INTEGER REFERENCES services (id),
      account_id INTEGER REFERENCES service_accounts (id), profile_name VARCHAR,
      profile_pin VARCHAR, start_date DATE NOT NULL, end_date DATE NOT NULL, price FLOAT,
      status VARCHAR, notes TEXT, created_at DATETIME))",
    R"(CREATE TABLE IF NOT EXISTS payments (
      id INTEGER PRIMARY KEY, subscription_id INTEGER REFERENCES subscriptions (id),
      amount FLOAT NOT NULL, method VARCHAR, notes TEXT, paid_at DATETIME))",
    R"(CREATE TABLE IF NOT EXISTS notification_logs (
      id INTEGER PRIMARY KEY, subscription_id INTEGER REFERENCES subscriptions (id),
      account_id INTEGER REFERENCES service_accounts (id), type VARCHAR, message TEXT,
      status VARCHAR, created_at DATETIME, sent_at DATETIME, local_day DATE,
      failed_sends INTEGER))",
    R"(CREATE TABLE IF NOT EXISTS invite_links (
      id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES service_accounts (id),
      link TEXT NOT NULL, status VARCHAR, subscription_id INTEGER REFERENCES subscriptions (id),
      used_at DATETIME, created_at DATETIME))",
    R"(CREATE TABLE IF NOT EXISTS payment_links (
      id INTEGER PRIMARY KEY, subscription_id INTEGER NOT NULL REFERENCES subscriptions (id),
      gateway VARCHAR(40) NOT NULL, amount FLOAT NOT NULL, currency VARCHAR(8) NOT NULL,
      link_url TEXT NOT NULL, status VARCHAR(20) NOT NULL, external_id VARCHAR(120),
      created_at DATETIME, paid_at DATETIME))",
    R"(CREATE INDEX IF NOT EXISTS ix_payment_links_subscription_id
      ON payment_links (subscription_id))",
    R"(CREATE INDEX IF NOT EXISTS ix_payment_links_external_id ON payment_links (external_id))",
    R"(CREATE TABLE IF NOT EXISTS settings (
      key VARCHAR(120) PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME))",
    R"(CREATE TABLE IF NOT EXISTS reminder_config (
      id INTEGER PRIMARY KEY, days_before VARCHAR(120) NOT NULL,
      days_after VARCHAR(120) NOT NULL, updated_at DATETIME))",
    R"(CREATE TABLE IF NOT EXISTS alerts (
      id INTEGER PRIMARY KEY, cause VARCHAR(120) NOT NULL, title VARCHAR NOT NULL,
      text TEXT NOT NULL, link VARCHAR(60) NOT NULL, raised_at DATETIME NOT NULL,
      resolved_at DATETIME, dismissed_at DATETIME))",
    R"(CREATE INDEX IF NOT EXISTS ix_alerts_cause ON alerts (cause, id))",
    // What changed money, status or access, and when; the ids name rows that
    // may since be gone, so they carry no foreign keys.
    R"(CREATE TABLE IF NOT EXISTS activity_log (
      id INTEGER PRIMARY KEY, created_at DATETIME NOT NULL, local_at DATETIME NOT NULL,
      kind VARCHAR(40) NOT NULL, origin VARCHAR(20) NOT NULL, client_id INTEGER,
      subscription_id INTEGER, account_id INTEGER, subject TEXT, before_state TEXT,
      after_state TEXT))",
    R"(CREATE INDEX IF NOT EXISTS ix_activity_log_created_at ON activity_log (created_at, id))",
    R"(CREATE INDEX IF NOT EXISTS ix_activity_log_client ON activity_log (client_id, created_at, id))",
    R"(CREATE INDEX IF NOT EXISTS ix_activity_log_subscription
      ON activity_log (subscription_id, created_at, id))",
    // Lookups the routes and jobs make by foreign key.
    R"(CREATE INDEX IF NOT EXISTS ix_subscriptions_client_id ON subscriptions (client_id))",
    R"(CREATE INDEX IF NOT EXISTS ix_subscriptions_account_id ON subscriptions (account_id))",
    R"(CREATE INDEX IF NOT EXISTS ix_subscriptions_end_date ON subscriptions (end_date))",
    R"(CREATE INDEX IF NOT EXISTS ix_payments_subscription_id ON payments (subscription_id))",
    R"(CREATE INDEX IF NOT EXISTS ix_notification_logs_subscription_id
      ON notification_logs (subscription_id))",
    R"(CREATE INDEX IF NOT EXISTS ix_notification_logs_status ON notification_logs (status))",
    R"(CREATE INDEX IF NOT EXISTS ix_invite_links_account_id ON invite_links (account_id))",
};

}  // namespace

// Needs kv_spanish_key registered on the connection, otherwise the statement does not prepare.
// Rows that have a key keep it, even when the name has changed since, so whatever changes a name
// must also set its key or put it back to NULL.
void fill_client_name_keys(SQLite::Database& db) {
  db.exec("UPDATE clients SET name_key = kv_spanish_key(name) WHERE name_key IS NULL");
}

// Parents come before the tables that refer to them: subscriptions follows clients, services and
// service_accounts, and payments follows subscriptions. Rows inserted in this order meet their
// foreign keys, and deletion needs the reverse. alerts is in the schema but not in this list.
const std::vector<std::string>& record_tables() {
  static const std::vector<std::string> tables = {
      "clients",  "services",          "service_accounts", "subscriptions",
      "payments", "notification_logs", "invite_links",     "payment_links",
      "settings", "reminder_config",   "activity_log"};
  return tables;
}

// IF NOT EXISTS leaves an existing table as it is, so a column added to TABLES reaches older files
// only through a revision script. An index in TABLES on such a column would fail here on an older
// file, before that script could add it.
void create_tables(SQLite::Database& db) {
  // An exception from any statement rolls back the whole list, so no file is left with half of it.
  SQLite::Transaction tx(db);
  for (const char* sql : TABLES) db.exec(sql);
  tx.commit();
}

// Call it with no transaction open: the steps begin their own, and SQLite does not nest BEGIN.
// Steps already committed stay when a later one throws.
void prepare_file(SQLite::Database& db, UpgradeCopy copy) {
  create_tables(db);
  // With five revisions, a new file that already holds the fifth's schema is stamped there, so no
  // script runs and no copy is made. A file recorded at the third is copied once, then gets the
  // fourth and fifth. The copy already includes tables that create_tables has just added.
  run_migrations(db, backend_dir(), copy);
  // A file stamped at the last revision ran no script, so the objects that only scripts create are
  // still missing and are made here.
  ensure_derived_objects(db, backend_dir());
  // Comes after the migrations because an older clients table may get its name_key column from
  // them.
  fill_client_name_keys(db);
}

void init_db() { init_db(engine()); }

void init_db(Engine& eng) {
  {
    auto db = open_connection(eng.path());
    // With Keep, a failed copy throws before any pending revision is applied, and the seeding
    // below is not reached.
    prepare_file(*db, UpgradeCopy::Keep);
  }
  Session session(SessionMode::Write, &eng);
  seed_catalogue_if_empty(session);
  session.commit();
}

}  // namespace kv::store
