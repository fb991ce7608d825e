-- revision: c94d7e2a5b10
-- down_revision: 8b52e0d6c1a7
-- Accounts record the next date the business must renew them.
ALTER TABLE service_accounts ADD COLUMN renewal_date DATE;
