/*
 * tamsio_api: the C interface of the Nimbar LiDAR host kit.
 *
 * Opaque handles are created and freed by the library. Every function states
 * what it owns and what it accepts as NULL. Strings are copied on entry.
 * Nothing unwinds into the caller: an internal fault ends the process.
 * Compiles as C11 and as C++.
 */
#ifndef TAMSIO_API_H
#define TAMSIO_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TAMSIO_EXPORT __declspec(dllexport)
#else
#define TAMSIO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging ------------------------------------------------------------ */

/*
 * Installs the process-wide logger: records go to standard error, default
 * level info, filtered by the TAMSIO_LOG environment variable (directives such
 * as "debug" or "nimbar_pipeline=debug,warn") and coloured according to
 * TAMSIO_LOG_STYLE ("auto", "always", "never"). Call at most once per process;
 * until it is called nothing is logged.
 */
TAMSIO_EXPORT void tamsio_log_init_c(void);

#ifdef __cplusplus
}
#endif

#endif /* TAMSIO_API_H */
