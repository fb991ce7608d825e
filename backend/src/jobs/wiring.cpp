/*
 * Fills the API router with the features' handlers and gives the WhatsApp web provider its source
 * for the session token. ApiServer::run calls both functions before prepare_startup, so
 * registration happens while the database is still unprepared and the scheduler has no jobs. A
 * jobs::Process must already be installed, because the scheduler is looked up during registration.
 */
#include "jobs/wiring.h"

#include "backup/backup_routes.h"
#include "backup/full_backup_routes.h"
#include "billing/payment_links_routes.h"
#include "billing/payment_settings_routes.h"
#include "customers/account_access_routes.h"
#include "customers/activity_routes.h"
#include "customers/accounts_routes.h"
#include "customers/clients_routes.h"
#include "customers/importing_routes.h"
#include "customers/payments_routes.h"
#include "customers/services_routes.h"
#include "customers/subscriptions_routes.h"
#include "http/health.h"
#include "insights/insights_routes.h"
#include "jobs/startup.h"
#include "messaging/alerts_routes.h"
#include "messaging/daily_check.h"
#include "messaging/notification_queue.h"
#include "messaging/notifications_routes.h"
#include "messaging/reminders_routes.h"
#include "messaging/whatsapp_control_routes.h"
#include "messaging/whatsapp_webhook_routes.h"
#include "store/fresh_cache.h"
#include "whatsapp/web_provider.h"

namespace kv {

// A second call, for another router, registers the routes there but shares the pending count
// cached since the first.
void register_feature_routes(http::Router& router) {
  // The health probe asks the queue for its count (kept until the next
  // committed write: the interface polls it, and it counts every pending row),
  // the local WhatsApp service for its state through the web provider's own
  // client, and the daily check for its last run.
  static auto* pending = new store::FreshCache<store::NoKey, int64_t>;  // lives to exit
  http::register_health_route(router, {.pending_notifications =
                                           [](store::Session&) {
                                             // The lambda needs no capture because `pending` is
                                             // static; the count is copied out of what the cache
                                             // returns.
                                             return *pending->get(
                                                 {}, messaging::count_pending_notifications);
                                           },
                                       .wa_status = whatsapp::WebProvider::service_health,
                                       .last_cron_run = messaging::last_cron_run});
  customers::register_client_routes(router);
  customers::register_service_routes(router);
  customers::register_account_routes(router);
  customers::register_account_access_routes(router);
  customers::register_subscription_routes(router);
  customers::register_payment_routes(router);
  customers::register_import_routes(router);
  customers::register_activity_routes(router);
  messaging::register_reminder_routes(router);
  messaging::register_notification_routes(router);
  messaging::register_whatsapp_routes(router);
  messaging::register_whatsapp_webhook_routes(router);
  messaging::register_alert_routes(router);
  // Takes the same scheduler that prepare_startup later gives its "payment_poll" job.
  billing::register_payment_settings_routes(router, jobs::app_scheduler());
  billing::register_payment_link_routes(router);
  insights::register_insights_routes(router);
  backup::register_backup_routes(router);
  backup::register_full_backup_routes(router, jobs::app_scheduler());
  // Its handler runs the daily check on the request's own thread, so the reply waits for the check
  // to end.
  jobs::register_scheduler_routes(router);
}

void hand_session_token_to_providers(std::string token) {
  // The closure owns the token and returns a copy per call, so the caller's string need not
  // outlive this call.
  whatsapp::WebProvider::set_token_source([token = std::move(token)] { return token; });
}

}  // namespace kv
