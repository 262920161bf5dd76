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

/* ---- Sensor client configuration --------------------------------------- */

/*
 * A NimbarConfig: the settings of a sensor client (receiver, point generation,
 * bounds, filters, mirror, evaluation). Created with every default by
 * nimbar_config_new or loaded from a JSON file by nimbar_config_from_json; owned
 * by the caller until nimbar_config_free. Setters change one field each and never
 * validate; the configuration is validated when a client is created from it.
 * Calls on one handle must not overlap.
 */
typedef struct NimbarConfigHandle NimbarConfigHandle;

/* A new configuration with every default. Never NULL. Must be released with
 * nimbar_config_free. */
TAMSIO_EXPORT NimbarConfigHandle* nimbar_config_new(void);

/*
 * Loads and validates the JSON file at `path` (NUL-terminated UTF-8, read during
 * the call only). Missing keys take their defaults; unknown or duplicate keys,
 * wrong types and out-of-range numbers are refused. Returns NULL on failure
 * (NULL path, non-UTF-8 path, unreadable file, parse or validation error), after
 * logging the reason at error level. The result must be released with
 * nimbar_config_free.
 */
TAMSIO_EXPORT NimbarConfigHandle* nimbar_config_from_json(const char* path);

/* Releases a configuration. NULL is accepted and does nothing. */
TAMSIO_EXPORT void nimbar_config_free(NimbarConfigHandle* config);

/*
 * Setters. Each sets one field; a NULL `config` makes every one of them do
 * nothing. String arguments are NUL-terminated UTF-8, read during the call and
 * copied; a NULL or non-UTF-8 string leaves the field unchanged. Setters of
 * optional fields (peaks_per_frame, pfa, the files, discard_first_n_peaks and
 * the bounds) make the field present.
 */

/* receiver.multicast: local address with port, group address, interface address. */
TAMSIO_EXPORT void nimbar_config_set_bind_addr(NimbarConfigHandle* config, const char* v);
TAMSIO_EXPORT void nimbar_config_set_group_addr(NimbarConfigHandle* config, const char* v);
TAMSIO_EXPORT void nimbar_config_set_interface_addr(NimbarConfigHandle* config, const char* v);
/* receiver: keep the sensor's timestamps, batch size, receive buffer bytes,
 * batches the channel to the pipeline holds. */
TAMSIO_EXPORT void nimbar_config_set_use_msg_timestamp(NimbarConfigHandle* config, bool v);
TAMSIO_EXPORT void nimbar_config_set_batch_size(NimbarConfigHandle* config, size_t v);
TAMSIO_EXPORT void nimbar_config_set_recv_buffer_size(NimbarConfigHandle* config, size_t v);
TAMSIO_EXPORT void nimbar_config_set_receiver_channel_capacity(NimbarConfigHandle* config,
                                                              size_t v);

/* dsp: ramps per frame, probability of false alarm. */
TAMSIO_EXPORT void nimbar_config_set_peaks_per_frame(NimbarConfigHandle* config, uint16_t v);
TAMSIO_EXPORT void nimbar_config_set_pfa(NimbarConfigHandle* config, float v);
/*
 * dsp.iq_mask: every channel complex, then each of the first min(length, 8)
 * bytes of `data` below 8 marks that channel real-only; other values are logged
 * at warn and skipped. A length of 0 makes every channel complex again. NULL
 * `data` does nothing. `data` is read during the call only.
 */
TAMSIO_EXPORT void nimbar_config_set_real_only_channels(NimbarConfigHandle* config,
                                                       const uint8_t* data, size_t length);
/* dsp: correction files (paths, copied), correction factor, chirp bandwidth in Hz,
 * elevation field of view in degrees, diagnostic switches. */
TAMSIO_EXPORT void nimbar_config_set_vel_corr_file(NimbarConfigHandle* config, const char* path);
TAMSIO_EXPORT void nimbar_config_set_vel_corr_factor(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_refl_scale_file(NimbarConfigHandle* config, const char* path);
TAMSIO_EXPORT void nimbar_config_set_bandwidth_hz(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_elevation_fov_deg(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_force_positive_range(NimbarConfigHandle* config, bool v);
TAMSIO_EXPORT void nimbar_config_set_discard_first_n_peaks(NimbarConfigHandle* config,
                                                          uint16_t v);

/* frame_assembler.filter_invalid_points := !v */
TAMSIO_EXPORT void nimbar_config_set_keep_invalid_points(NimbarConfigHandle* config, bool v);

/* bounds: metres, metres per second, degrees. */
TAMSIO_EXPORT void nimbar_config_set_range_min(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_range_max(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_doppler_min(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_doppler_max(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_azimuth_deg_min(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_azimuth_deg_max(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_elevation_deg_min(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_elevation_deg_max(NimbarConfigHandle* config, float v);

/* spatial_filter: range threshold (m), Doppler threshold (m/s), minimum neighbours. */
TAMSIO_EXPORT void nimbar_config_set_spatial_range_threshold(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_spatial_doppler_threshold(NimbarConfigHandle* config,
                                                              float v);
TAMSIO_EXPORT void nimbar_config_set_spatial_min_neighbors(NimbarConfigHandle* config, uint8_t v);

/* elevation_interp: range threshold (m), Doppler threshold (m/s). */
TAMSIO_EXPORT void nimbar_config_set_interp_range_threshold(NimbarConfigHandle* config, float v);
TAMSIO_EXPORT void nimbar_config_set_interp_doppler_threshold(NimbarConfigHandle* config,
                                                             float v);
/*
 * elevation_interp.missing_elevations := a copy of the first min(length, 128)
 * bytes of `data` (even elevation indices; checked when a client is created).
 * A length of 0 switches interpolation off. NULL `data` does nothing.
 */
TAMSIO_EXPORT void nimbar_config_set_missing_elevations(NimbarConfigHandle* config,
                                                       const uint8_t* data, size_t length);

/* mirror: on/off, group address with port, sender's local address. */
TAMSIO_EXPORT void nimbar_config_set_mirror_peaks(NimbarConfigHandle* config, bool v);
TAMSIO_EXPORT void nimbar_config_set_mirror_group_addr(NimbarConfigHandle* config, const char* v);
TAMSIO_EXPORT void nimbar_config_set_mirror_bind_addr(NimbarConfigHandle* config, const char* v);

/* eval: timing and drop statistics on/off, report directory. */
TAMSIO_EXPORT void nimbar_config_set_eval_mode(NimbarConfigHandle* config, bool v);
TAMSIO_EXPORT void nimbar_config_set_report_dir(NimbarConfigHandle* config, const char* v);

/* ---- Sensor client ------------------------------------------------------ */

/*
 * A NimbarClient: receives the sensor's raw stream on its multicast group,
 * turns it into point-cloud frames on worker threads of its own and keeps the
 * newest finished frame until the caller collects it. Created by
 * nimbar_client_new, owned by the caller until nimbar_client_free. It can be
 * started, stopped and started again. Calls on one handle must not overlap;
 * different handles are independent. Failures are logged at error level with a
 * message that begins with the function's name.
 */
typedef struct NimbarClientHandle NimbarClientHandle;

/*
 * A stopped client with its own copy of `config` (which stays the caller's and
 * may be changed or freed at once) and its own runtime. Validates the
 * configuration; opens no socket and reads no file. NULL config, or an invalid
 * configuration: logs and returns NULL. The result must be released with
 * nimbar_client_free.
 */
TAMSIO_EXPORT NimbarClientHandle* nimbar_client_new(const NimbarConfigHandle* config);

/*
 * Starts receiving and processing: loads the correction files, opens the
 * mirror sender and the multicast socket, launches the tasks. Blocks only for
 * that, never for network traffic. True on success. False, after logging the
 * reason, when the client is already running (also after a console shutdown
 * request until nimbar_client_stop) or a file or socket fails; a client whose
 * start failed can be started again. NULL: false, no log.
 */
TAMSIO_EXPORT bool nimbar_client_start(NimbarClientHandle* client);

/*
 * Stops receiving (the receiver logs its statistics) and cancels the pipeline
 * without waiting for it. Safe in any state and any number of times. A frame
 * finished before the stop can still be collected once. NULL: does nothing.
 */
TAMSIO_EXPORT void nimbar_client_stop(NimbarClientHandle* client);

/* True while the client is started, not stopped, and no console shutdown
 * (SIGINT, SIGQUIT, SIGHUP, SIGTERM) was requested. NULL: false. */
TAMSIO_EXPORT bool nimbar_client_is_running(const NimbarClientHandle* client);

/*
 * Writes the newest frame not collected before into `buffer` as one Cap'n Proto
 * TamsioFrame message in the standard unpacked stream framing, and returns its
 * length in bytes (written from the first byte of the buffer). Returns 0 when
 * there is no new frame or the client never started successfully. Returns -1
 * when `client` or `buffer` is NULL (no log), or when the message does not fit
 * in `capacity` bytes (a warning with "Buffer too small" is logged, the buffer
 * is not written, and that frame is not offered again). Frames replaced before
 * they were collected are reported in a warning. The buffer stays the
 * caller's.
 */
TAMSIO_EXPORT int32_t nimbar_client_copy_latest_into(NimbarClientHandle* client, uint8_t* buffer,
                                                     size_t capacity);

/* Stops the client if it runs, releases it and waits until its worker threads
 * have exited. NULL: does nothing. */
TAMSIO_EXPORT void nimbar_client_free(NimbarClientHandle* client);

/* ---- Point-stream client ------------------------------------------------ */

/*
 * A point-stream client receives PointGroup messages (32 processed points
 * each, one per UDP datagram), optionally removes single-point noise, joins
 * the groups of one frame into a frame and keeps the newest finished frame
 * until the caller collects it. It runs from creation until it is freed, on
 * worker threads of a runtime of its own. The newest frame it offers is always
 * one frame behind the stream, and the first frame it receives is never
 * offered.
 */
typedef struct TamsioPointsClient TamsioPointsClient;
typedef struct TamsioRuntime TamsioRuntime;

/*
 * The handle of a point-stream client, returned and passed by value: the
 * client and its runtime. A failed creation returns both fields NULL. The
 * caller owns a handle from its creation and must give it to
 * free_points_client exactly once, and not use it after that.
 */
typedef struct PointsClientHandle {
  TamsioPointsClient* client;
  TamsioRuntime* runtime;
} PointsClientHandle;

/*
 * Creates a client that binds `bind_addr` (literal socket address) and joins
 * IPv4 group `group_addr` (no port) on the local interface `interface_addr`
 * ("0.0.0.0" lets the system choose). `filter_points`: only valid points enter
 * frames. `disable_spn`: no single-point noise filter (otherwise range scale
 * 2.2 m, velocity scale 0.3 m/s, one match). Frame times come from the host
 * clock; no timing statistics are kept. Blocks until the client runs. Returns
 * the null handle, without logging, when a text is NULL or not UTF-8, the
 * runtime cannot be built, or the receiver cannot be opened. Must not be
 * called from a thread that drives an asynchronous runtime of this library.
 */
TAMSIO_EXPORT PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                               const char* interface_addr, bool filter_points,
                                                               bool disable_spn);

/*
 * The same on a unicast receiver bound to `bind_addr` (literal socket address
 * or "host:port"). Returns the null handle when the text is NULL or not UTF-8,
 * the runtime cannot be built, or the receiver cannot be opened.
 */
TAMSIO_EXPORT PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points,
                                                             bool disable_spn);

/*
 * Writes the newest frame not collected before into `buffer` as one Cap'n
 * Proto TamsioFrame message in the standard unpacked stream framing, from its
 * first byte, and returns its length in bytes; the frame then counts as
 * collected. Returns 0 when no new frame waits, and also when the message
 * does not fit in `buffer_len` bytes: a warning "Failed to serialize frame:
 * Buffer too small" is logged and the same frame is offered again at the next
 * call. Frames replaced before they were collected are reported in a warning.
 * Returns -1 when the handle's `client` is NULL or `buffer` is NULL (nothing
 * is collected then). The buffer stays the caller's. Any thread; several
 * threads may collect from one handle at once.
 */
TAMSIO_EXPORT int32_t move_latest_into_c(PointsClientHandle handle, uint8_t* buffer, size_t buffer_len);

/*
 * Shuts the client down (it logs its summary; its receive task is cancelled
 * and its socket closed), then shuts its runtime down and waits until the
 * runtime's worker threads have exited; does not wait for network traffic to
 * end. NULL fields are skipped, so the null handle does nothing. Must not run
 * at the same time as another call on the same handle.
 */
TAMSIO_EXPORT void free_points_client(PointsClientHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* TAMSIO_API_H */
