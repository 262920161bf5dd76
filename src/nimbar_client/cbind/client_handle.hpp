// What a C client handle points to: one NimbarClient (with its runtime and
// frame reader) owned by the caller from nimbar_client_new to nimbar_client_free.
#pragma once

#include <memory>

#include "nimbar_client/nimbar_client.hpp"

struct NimbarClientHandle {
  std::unique_ptr<tamsio::nimbar::NimbarClient> client;
};
