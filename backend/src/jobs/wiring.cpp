#include "jobs/wiring.h"

#include "backup/backup_routes.h"
#include "backup/full_backup_routes.h"
#include "billing/payment_links_routes.h"
#include "billing/payment_settings_routes.h"
#include "jobs/startup.h"

#include "customers/account_access_routes.h"
#include "customers/accounts_routes.h"
#include "customers/clients_routes.h"
#include "customers/services_routes.h"
#include "customers/subscriptions_routes.h"
#include "insights/insights_routes.h"
#include "messaging/notifications_routes.h"
#include "messaging/whatsapp_control_routes.h"
#include "messaging/whatsapp_webhook_routes.h"

namespace kv {

void register_feature_routes(http::Router& router) {
  customers::register_client_routes(router);
  customers::register_service_routes(router);
  customers::register_account_routes(router);
  customers::register_account_access_routes(router);
  customers::register_subscription_routes(router);
  messaging::register_notification_routes(router);
  messaging::register_whatsapp_routes(router);
  messaging::register_whatsapp_webhook_routes(router);
  billing::register_payment_settings_routes(router, jobs::app_scheduler());
  billing::register_payment_link_routes(router);
  insights::register_insights_routes(router);
  backup::register_backup_routes(router);
  backup::register_full_backup_routes(router, jobs::app_scheduler());
  jobs::register_scheduler_routes(router);
}

}  // namespace kv
