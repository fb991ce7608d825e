-- revision: a41c7d9e2b58
-- down_revision: e7a3b1f90c62
-- creates: ix_payments_paid_at_id ix_notification_logs_created_at_id ix_subscriptions_service_id_status
-- Indexes the list routes read in order: the newest payments and
-- notifications first without sorting the whole table, and the subscriptions
-- of one service (and status) without scanning every subscription.

CREATE INDEX IF NOT EXISTS ix_payments_paid_at_id ON payments (paid_at, id);
CREATE INDEX IF NOT EXISTS ix_notification_logs_created_at_id
  ON notification_logs (created_at, id);
CREATE INDEX IF NOT EXISTS ix_subscriptions_service_id_status
  ON subscriptions (service_id, status);
