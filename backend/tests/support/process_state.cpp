#include "support/process_state.h"

#include <cstdlib>

#include "core/clock.h"
#include "core/logging.h"
#include "crypto/field_cipher.h"
#include "messaging/daily_check.h"
#include "messaging/notification_queue.h"
#include "store/engine.h"
#include "whatsapp/cloud_provider.h"
#include "whatsapp/service_log.h"
#include "whatsapp/web_provider.h"

namespace kv::testing {

void reset_process_state() {
  // Delivery threads of an earlier test end before what they use is reset.
  messaging::wait_for_fired_threads_for_test(std::chrono::seconds{10});
  messaging::resume_deliveries_for_test();
  messaging::reset_send_pause_for_test();
  messaging::set_fire_delay_scale_for_test(1.0);
  messaging::set_daily_check_effects_for_test({});
  whatsapp::WebProvider::set_timeouts_for_test(std::nullopt);
  whatsapp::CloudProvider::set_timeouts_for_test(std::nullopt);
  whatsapp::set_service_log_root_for_test(std::nullopt);
  set_clock_for_test(nullptr);
  messaging::set_last_cron_run(std::nullopt);
  store::reset_engine_for_test();
  crypto::reset_crypto_for_test();
  reset_logging_for_test();
  for (const char* name : {"KAVORIN_WA_SERVICE_URL", "KAVORIN_WA_PROVIDER",
                           "KAVORIN_ALLOW_SESSION_BOOTSTRAP"})
    unsetenv(name);
}

}  // namespace kv::testing
