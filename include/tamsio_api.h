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

/* ---- UDP endpoints ------------------------------------------------------ */

/*
 * Plain UDP receivers and senders, unicast or IPv4 multicast, without any
 * sensor logic. Receiving and sending block the calling thread. Failures are
 * reported only through results: no error text and no error log. Addresses are
 * NUL-terminated UTF-8: a literal socket address ("127.0.0.1:5678",
 * "[::1]:5678"), a bare IPv4 address for groups and interfaces of receivers
 * ("239.255.0.1"), or, for unicast bind addresses, "host:port".
 */
typedef struct TamsioUdpReceiver TamsioUdpReceiver;
typedef struct TamsioUdpSender TamsioUdpSender;

/*
 * One received datagram. On success `data` points to `len` bytes that the
 * caller owns and must give back through free_buffer(data, len) exactly once.
 * A zero-length datagram gives success, len 0 and a non-NULL `data` that must
 * not be read (giving it to free_buffer does nothing). On failure: NULL, 0,
 * false.
 */
typedef struct ReceiveResult {
  uint8_t* data;
  size_t len;
  bool success;
} ReceiveResult;

/*
 * Opens a receiver bound to `bind_addr` (literal socket address) that joins
 * IPv4 group `group_addr` (no port) on the local interface `interface_addr`
 * ("0.0.0.0" lets the system choose). Address reuse is on, so several
 * receivers can share a port. Returns NULL when any text is NULL or not UTF-8,
 * or the receiver cannot be opened. Must be released with free_receiver.
 */
TAMSIO_EXPORT TamsioUdpReceiver* new_multicast_receiver_c(const char* bind_addr, const char* group_addr,
                                                          const char* interface_addr);

/*
 * Opens a receiver bound to `bind_addr` (literal socket address or
 * "host:port"). Returns NULL when the text is NULL or not UTF-8, or the
 * receiver cannot be opened. Must be released with free_receiver.
 */
TAMSIO_EXPORT TamsioUdpReceiver* new_unicast_receiver_c(const char* bind_addr);

/*
 * Waits, without a timeout, for one datagram on `receiver` (must not be NULL)
 * and returns a copy of it (see ReceiveResult). Fails on a receive error.
 */
TAMSIO_EXPORT ReceiveResult receive_c(TamsioUdpReceiver* receiver);

/* Leaves the group, if any, closes and releases `receiver`. NULL: does nothing. */
TAMSIO_EXPORT void free_receiver(TamsioUdpReceiver* receiver);

/*
 * Releases a buffer that receive_c returned, with the `len` it returned.
 * NULL `data` or `len` 0: does nothing.
 */
TAMSIO_EXPORT void free_buffer(uint8_t* data, size_t len);

/*
 * Opens a sender bound to `bind_addr` (literal socket address) that sends to
 * the IPv4 group socket address `group_addr` ("239.255.0.1:5555") with the
 * given multicast time-to-live (0 means 5). Returns NULL when a text is NULL
 * or not UTF-8, the group is not IPv4, or the sender cannot be opened. Must be
 * released with free_sender.
 */
TAMSIO_EXPORT TamsioUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr, uint32_t ttl);

/*
 * Opens a sender bound to `bind_addr` (literal socket address or "host:port")
 * that sends to `destination` (literal socket address). Returns NULL when a
 * text is NULL or not UTF-8, or the sender cannot be opened. Must be released
 * with free_sender.
 */
TAMSIO_EXPORT TamsioUdpSender* new_unicast_sender_c(const char* bind_addr, const char* destination);

/*
 * Sends the `len` bytes at `data` as one datagram through the sender held in
 * the variable that `sender` points to (`sender` itself must not be NULL; the
 * handle in it may be NULL, which gives false). True on success; for a unicast
 * sender, "connection refused" (a closed destination port) also counts as
 * success. `data` may be NULL only when `len` is 0.
 */
TAMSIO_EXPORT bool send_c(TamsioUdpSender* const* sender, const uint8_t* data, size_t len);

/* Closes and releases `sender`. NULL: does nothing. */
TAMSIO_EXPORT void free_sender(TamsioUdpSender* sender);

#ifdef __cplusplus
}
#endif

#endif /* TAMSIO_API_H */
