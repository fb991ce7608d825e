-- revision: 65ceed2bbaef
-- down_revision:
-- The schema as it stood before migrations were kept: every table, without
-- the client's phone country and the account's cost and renewal columns.
CREATE TABLE IF NOT EXISTS clients (
  id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, phone VARCHAR, email VARCHAR,
  whatsapp VARCHAR, telegram VARCHAR, notes TEXT, active BOOLEAN, created_at DATETIME);
CREATE UNIQUE INDEX IF NOT EXISTS uq_clients_name_whatsapp_active ON clients (name, whatsapp)
  WHERE active = 1;
CREATE TABLE IF NOT EXISTS services (
  id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, icon VARCHAR, color VARCHAR,
  description VARCHAR, default_price FLOAT, created_at DATETIME);
CREATE UNIQUE INDEX IF NOT EXISTS ux_services_name_nocase ON services (name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS service_accounts (
  id INTEGER PRIMARY KEY, service_id INTEGER REFERENCES services (id), alias VARCHAR NOT NULL,
  account_email VARCHAR, account_password TEXT, access_url VARCHAR, access_token TEXT,
  invite_link TEXT, max_slots INTEGER, model VARCHAR, notes TEXT, created_at DATETIME);
CREATE TABLE IF NOT EXISTS subscriptions (
  id INTEGER PRIMARY KEY, client_id INTEGER REFERENCES clients (id),
  service_id INTEGER REFERENCES services (id), account_id INTEGER REFERENCES service_accounts (id),
  profile_name VARCHAR, profile_pin VARCHAR, start_date DATE NOT NULL, end_date DATE NOT NULL,
  price FLOAT, status VARCHAR, notes TEXT, created_at DATETIME);
CREATE TABLE IF NOT EXISTS payments (
  id INTEGER PRIMARY KEY, subscription_id INTEGER REFERENCES subscriptions (id),
  amount FLOAT NOT NULL, method VARCHAR, notes TEXT, paid_at DATETIME);
CREATE TABLE IF NOT EXISTS notification_logs (
  id INTEGER PRIMARY KEY, subscription_id INTEGER REFERENCES subscriptions (id),
  account_id INTEGER REFERENCES service_accounts (id), type VARCHAR, message TEXT,
  status VARCHAR, created_at DATETIME, sent_at DATETIME);
CREATE TABLE IF NOT EXISTS invite_links (
  id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES service_accounts (id), link TEXT NOT NULL,
  status VARCHAR, subscription_id INTEGER REFERENCES subscriptions (id), used_at DATETIME,
  created_at DATETIME);
CREATE TABLE IF NOT EXISTS payment_links (
  id INTEGER PRIMARY KEY, subscription_id INTEGER NOT NULL REFERENCES subscriptions (id),
  gateway VARCHAR(40) NOT NULL, amount FLOAT NOT NULL, currency VARCHAR(8) NOT NULL,
  link_url TEXT NOT NULL, status VARCHAR(20) NOT NULL, external_id VARCHAR(120),
  created_at DATETIME, paid_at DATETIME);
CREATE INDEX IF NOT EXISTS ix_payment_links_subscription_id ON payment_links (subscription_id);
CREATE INDEX IF NOT EXISTS ix_payment_links_external_id ON payment_links (external_id);
CREATE TABLE IF NOT EXISTS settings (
  key VARCHAR(120) PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME);
CREATE TABLE IF NOT EXISTS reminder_config (
  id INTEGER PRIMARY KEY, days_before VARCHAR(120) NOT NULL, days_after VARCHAR(120) NOT NULL,
  updated_at DATETIME);
