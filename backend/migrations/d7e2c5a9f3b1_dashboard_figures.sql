-- revision: d7e2c5a9f3b1
-- down_revision: b3f8e1c6a9d2
-- creates: ix_subscriptions_status_end_date
-- The subscriptions by status and period carry their price too, so that the
-- dashboard's and the finance summary's figures (active count, monthly
-- recurring revenue, expelled since a date) are read from the index alone.
DROP INDEX IF EXISTS ix_subscriptions_status_end_date;
CREATE INDEX IF NOT EXISTS ix_subscriptions_status_end_date
  ON subscriptions (status, end_date, start_date, price);
