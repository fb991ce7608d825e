-- revision: f6a9df063eee
-- down_revision: a41c7d9e2b58
-- creates: notification_deliveries ix_notification_deliveries_wa_message_id
-- What the WhatsApp Cloud API says about a notification: the message id of
-- its latest send through the Cloud API, and the latest delivery status its
-- webhook reported for that message ("sent", "delivered", "read", "failed")
-- with the time of that status. One row per notification, deleted with it.
CREATE TABLE IF NOT EXISTS notification_deliveries (
  notification_id INTEGER PRIMARY KEY REFERENCES notification_logs (id) ON DELETE CASCADE,
  wa_message_id VARCHAR(128) NOT NULL, status VARCHAR(20), status_at DATETIME);
CREATE INDEX IF NOT EXISTS ix_notification_deliveries_wa_message_id
  ON notification_deliveries (wa_message_id);
