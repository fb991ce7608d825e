-- revision: 3f1a9c27d8e4
-- down_revision: 65ceed2bbaef
-- Clients get the region their WhatsApp number is read in.
ALTER TABLE clients ADD COLUMN phone_country VARCHAR(2) NOT NULL DEFAULT 'CL';
