-- revision: 5d81c3a0f4b7
-- down_revision: f6a9df063eee
-- creates: ix_payments_paid_at ix_payments_subscription_paid_at ix_subscriptions_status_end_date
-- Indexes for the dashboard, the finance summary and the monthly report:
-- payments by time and by subscription in time order, each with what the
-- sums read, so that they are summed from the index alone; subscriptions by
-- status and period.
CREATE INDEX IF NOT EXISTS ix_payments_paid_at ON payments (paid_at, subscription_id, amount);
CREATE INDEX IF NOT EXISTS ix_payments_subscription_paid_at
  ON payments (subscription_id, paid_at, amount);
CREATE INDEX IF NOT EXISTS ix_subscriptions_status_end_date
  ON subscriptions (status, end_date, start_date);
