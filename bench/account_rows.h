// The account rows both generated datasets write: the head of the INSERT of
// `n` accounts spread over the services (parameters: the count, then the
// number of services), and the billing cycle and renewal date of account `i`
// (parameter: today), between 20 days ago and 70 days ahead for two in three.
#pragma once

#include <string>

namespace kv::bench {

inline const std::string INSERT_ACCOUNTS_HEAD =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1), "
    "svc AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k FROM services) "
    "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
    "access_url, access_token, invite_link, max_slots, model, monthly_cost, cost_cycle, "
    "renewal_date, notes, created_at) ";

inline const std::string ACCOUNT_CYCLE_AND_RENEWAL =
    "CASE i % 4 WHEN 0 THEN 'monthly' WHEN 1 THEN 'quarterly' WHEN 2 THEN 'semiannual' "
    "ELSE 'annual' END, "
    "CASE WHEN i % 3 = 2 THEN NULL ELSE date(?, (i % 90 - 20) || ' days') END, '', ";

}  // namespace kv::bench
