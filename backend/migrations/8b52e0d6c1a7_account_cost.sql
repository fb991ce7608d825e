-- revision: 8b52e0d6c1a7
-- down_revision: 3f1a9c27d8e4
-- Accounts record what the business pays for them and how often.
ALTER TABLE service_accounts ADD COLUMN monthly_cost FLOAT NOT NULL DEFAULT 0.0;
ALTER TABLE service_accounts ADD COLUMN cost_cycle VARCHAR NOT NULL DEFAULT 'monthly';
