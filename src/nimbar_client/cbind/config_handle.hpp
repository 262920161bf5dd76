// What a C configuration handle points to: one NimbarConfig owned by the
// caller from nimbar_config_new or nimbar_config_from_json to nimbar_config_free.
#pragma once

#include "nimbar_client/nimbar_config.hpp"

struct NimbarConfigHandle {
  tamsio::nimbar::NimbarConfig config;
};
