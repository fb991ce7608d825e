-- revision: e7a3b1f90c62
-- down_revision: c94d7e2a5b10
-- prepare: resolve_duplicate_reminders_by_utc_date
-- creates: ux_notification_logs_daily search_index
-- One reminder per subscription, kind and day; and the full-text table that
-- the global search reads, kept in step with the records by triggers.
--
-- Each kind of record has a view giving its search row (kind, id, title, the
-- text snippets are cut from); triggers copy a record's row from its view, so
-- what is indexed is written once. The table's rowid is the record's id times
-- 8 plus a code of its kind (1 client, 2 service, 3 account, 4 subscription,
-- 5 payment), so a trigger finds a record's row by rowid instead of scanning
-- the table. Encrypted columns never enter it. Deleted (inactive) clients are
-- not indexed.

CREATE UNIQUE INDEX IF NOT EXISTS ux_notification_logs_daily
  ON notification_logs (subscription_id, type, DATE(created_at))
  WHERE substr(type, 1, 9) = 'reminder_' OR substr(type, 1, 8) = 'overdue_';

CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(
  entity_type UNINDEXED, entity_id UNINDEXED, title, body,
  tokenize = 'unicode61 remove_diacritics 2');

CREATE VIEW IF NOT EXISTS search_rows_clients AS
  SELECT id * 8 + 1 AS row, 'client' AS entity_type, id AS entity_id, name AS title,
    name || ' ' || coalesce(whatsapp, '') || ' ' || coalesce(phone, '') || ' ' ||
    coalesce(email, '') || ' ' || coalesce(telegram, '') || ' ' || coalesce(notes, '') AS body
  FROM clients WHERE active = 1;
CREATE VIEW IF NOT EXISTS search_rows_services AS
  SELECT id * 8 + 2 AS row, 'service' AS entity_type, id AS entity_id, name AS title,
    name || ' ' || coalesce(description, '') AS body
  FROM services;
CREATE VIEW IF NOT EXISTS search_rows_accounts AS
  SELECT a.id * 8 + 3 AS row, 'account' AS entity_type, a.id AS entity_id, a.alias AS title,
    a.alias || ' ' || coalesce(v.name, '') || ' ' || coalesce(a.account_email, '') || ' ' ||
    coalesce(a.access_url, '') || ' ' || coalesce(a.notes, '') AS body
  FROM service_accounts a LEFT JOIN services v ON v.id = a.service_id;
CREATE VIEW IF NOT EXISTS search_rows_subscriptions AS
  SELECT s.id * 8 + 4 AS row, 'subscription' AS entity_type, s.id AS entity_id,
    coalesce(c.name, '') || ' · ' || coalesce(v.name, '') AS title,
    coalesce(c.name, '') || ' ' || coalesce(v.name, '') || ' ' || coalesce(s.profile_name, '') ||
    ' ' || coalesce(s.notes, '') AS body
  FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id
    LEFT JOIN services v ON v.id = s.service_id;
CREATE VIEW IF NOT EXISTS search_rows_payments AS
  SELECT p.id * 8 + 5 AS row, 'payment' AS entity_type, p.id AS entity_id,
    coalesce(c.name, '') || ' · ' || p.amount AS title,
    coalesce(c.name, '') || ' ' || coalesce(v.name, '') || ' ' || p.amount || ' ' ||
    coalesce(p.method, '') || ' ' || coalesce(p.notes, '') AS body
  FROM payments p LEFT JOIN subscriptions s ON s.id = p.subscription_id
    LEFT JOIN clients c ON c.id = s.client_id LEFT JOIN services v ON v.id = s.service_id;

CREATE TRIGGER IF NOT EXISTS search_clients_ai AFTER INSERT ON clients BEGIN
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_clients WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_clients_au AFTER UPDATE ON clients BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 1;
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_clients WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_clients_ad AFTER DELETE ON clients BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 1;
END;

CREATE TRIGGER IF NOT EXISTS search_services_ai AFTER INSERT ON services BEGIN
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_services WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_services_au AFTER UPDATE OF name, description ON services BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 2;
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_services WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_services_ad AFTER DELETE ON services BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 2;
END;

CREATE TRIGGER IF NOT EXISTS search_accounts_ai AFTER INSERT ON service_accounts BEGIN
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_accounts WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_accounts_au AFTER UPDATE OF alias, service_id, account_email, access_url, notes ON service_accounts BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 3;
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_accounts WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_accounts_ad AFTER DELETE ON service_accounts BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 3;
END;

CREATE TRIGGER IF NOT EXISTS search_subscriptions_ai AFTER INSERT ON subscriptions BEGIN
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_subscriptions WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_subscriptions_au AFTER UPDATE OF client_id, service_id, profile_name, notes ON subscriptions BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 4;
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_subscriptions WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_subscriptions_ad AFTER DELETE ON subscriptions BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 4;
END;

CREATE TRIGGER IF NOT EXISTS search_payments_ai AFTER INSERT ON payments BEGIN
  INSERT INTO search_index (rowid, entity_type, entity_id, title, body)
    SELECT row, entity_type, entity_id, title, body FROM search_rows_payments WHERE entity_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_payments_ad AFTER DELETE ON payments BEGIN
  DELETE FROM search_index WHERE rowid = OLD.id * 8 + 5;
END;

-- A renamed client or service renames the rows titled after it.
CREATE TRIGGER IF NOT EXISTS search_clients_rename AFTER UPDATE OF name ON clients BEGIN
  UPDATE subscriptions SET client_id = client_id WHERE client_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS search_services_rename AFTER UPDATE OF name ON services BEGIN
  UPDATE subscriptions SET service_id = service_id WHERE service_id = NEW.id;
  UPDATE service_accounts SET service_id = service_id WHERE service_id = NEW.id;
END;

-- Records that existed before the table.
INSERT OR IGNORE INTO search_index (rowid, entity_type, entity_id, title, body)
  SELECT row, entity_type, entity_id, title, body FROM search_rows_clients;
INSERT OR IGNORE INTO search_index (rowid, entity_type, entity_id, title, body)
  SELECT row, entity_type, entity_id, title, body FROM search_rows_services;
INSERT OR IGNORE INTO search_index (rowid, entity_type, entity_id, title, body)
  SELECT row, entity_type, entity_id, title, body FROM search_rows_accounts;
INSERT OR IGNORE INTO search_index (rowid, entity_type, entity_id, title, body)
  SELECT row, entity_type, entity_id, title, body FROM search_rows_subscriptions;
INSERT OR IGNORE INTO search_index (rowid, entity_type, entity_id, title, body)
  SELECT row, entity_type, entity_id, title, body FROM search_rows_payments;
