-- revision: b3f8e1c6a9d2
-- down_revision: 5d0c4a8e2f71
-- creates: ix_clients_active_name_key ix_clients_active_created_at ix_subscriptions_price ix_notification_logs_status_created_at ix_payments_amount
-- Lists read one page at a time, filtered and sorted on the server.
--
-- A client keeps the key of its name (the program writes it with the name;
-- here computed for the clients already there): its byte order is the
-- Spanish order of names, and without its mark for "ñ" it is the folded name
-- that a filter typed without accents or capitals matches. Indexes give each
-- sortable column of a page its order without sorting the whole table.
ALTER TABLE clients ADD COLUMN name_key TEXT;
UPDATE clients SET name_key = kv_spanish_key(name) WHERE name_key IS NULL;
CREATE INDEX IF NOT EXISTS ix_clients_active_name_key ON clients (name_key, id) WHERE active = 1;
CREATE INDEX IF NOT EXISTS ix_clients_active_created_at
  ON clients (created_at, id) WHERE active = 1;
CREATE INDEX IF NOT EXISTS ix_subscriptions_price ON subscriptions (price, id);
CREATE INDEX IF NOT EXISTS ix_notification_logs_status_created_at
  ON notification_logs (status, created_at, id);
CREATE INDEX IF NOT EXISTS ix_payments_amount ON payments (amount, id);
