-- revision: d2e8f4a61b39
-- down_revision: 9cf1702249ce
-- The activity log: every change of money, status or access with its UTC
-- instant, the shop's wall-clock time then, and the state before and after.
-- The ids name rows that may since be gone, so they carry no foreign keys.
-- Indexes give a client's, a subscription's and the whole list their order.
CREATE TABLE IF NOT EXISTS activity_log (
  id INTEGER PRIMARY KEY, created_at DATETIME NOT NULL, local_at DATETIME NOT NULL,
  kind VARCHAR(40) NOT NULL, origin VARCHAR(20) NOT NULL, client_id INTEGER,
  subscription_id INTEGER, account_id INTEGER, subject TEXT, before_state TEXT,
  after_state TEXT);
CREATE INDEX IF NOT EXISTS ix_activity_log_created_at ON activity_log (created_at, id);
CREATE INDEX IF NOT EXISTS ix_activity_log_client ON activity_log (client_id, created_at, id);
CREATE INDEX IF NOT EXISTS ix_activity_log_subscription
  ON activity_log (subscription_id, created_at, id);
