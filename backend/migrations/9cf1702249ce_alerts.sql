-- revision: 9cf1702249ce
-- down_revision: d7e2c5a9f3b1
-- What the owner is told about: each alert raised (its cause, its text, the
-- screen it points to), when its condition ended and when the owner
-- dismissed it. The program keeps the newest ones only. A notification
-- counts the failed sends since its last success, which raise an alert once
-- a message keeps failing.
CREATE TABLE IF NOT EXISTS alerts (
  id INTEGER PRIMARY KEY, cause VARCHAR(120) NOT NULL, title VARCHAR NOT NULL,
  text TEXT NOT NULL, link VARCHAR(60) NOT NULL, raised_at DATETIME NOT NULL,
  resolved_at DATETIME, dismissed_at DATETIME);
CREATE INDEX IF NOT EXISTS ix_alerts_cause ON alerts (cause, id);
ALTER TABLE notification_logs ADD COLUMN failed_sends INTEGER;
