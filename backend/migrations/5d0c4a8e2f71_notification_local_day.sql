-- revision: 5d0c4a8e2f71
-- down_revision: 5d81c3a0f4b7
-- prepare: resolve_duplicate_reminders_by_local_day
-- creates: ux_notification_logs_daily
-- The day of a notification is the shop's local day. Each row keeps that day,
-- written when it is inserted (here computed for the rows already there), and
-- the one-reminder-per-day index is over it instead of the UTC date, so that
-- it refuses exactly what the writers' local-day look-up refuses.
ALTER TABLE notification_logs ADD COLUMN local_day DATE;
UPDATE notification_logs SET local_day = kv_local_date(created_at) WHERE local_day IS NULL;
DROP INDEX IF EXISTS ux_notification_logs_daily;
CREATE UNIQUE INDEX ux_notification_logs_daily
  ON notification_logs (subscription_id, type, local_day)
  WHERE substr(type, 1, 9) = 'reminder_' OR substr(type, 1, 8) = 'overdue_';
