/*
 * Lets C callers install the logger from the environment; an installed one stays.
 */
#include "tamsio_api.h"

#include "common/c_guard.hpp"
#include "common/log.hpp"

extern "C" void tamsio_log_init_c(void) {
  tamsio::c_guard("tamsio_log_init_c", [] { (void)tamsio::log::init_from_env(); });
}
