/*
 * tamsio_api: the C interface of the Nimbar LiDAR host kit.
 *
 * Opaque handles are created and freed by the library. Every function states
 * what it owns and what it accepts as NULL. Strings are copied on entry.
 * Nothing unwinds into the caller: an internal fault ends the process.
 * Compiles as C11 and as C++.
 *
 * One section per family, each opening with its ownership rule: logging,
 * errors, UDP endpoints, frame messages, sensor client configuration, sensor
 * client, point-stream client, recorder, playback.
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

/* ==== Logging ============================================================= */
/* Ownership: No handles: nothing to release. */

/*
 * Installs the process-wide logger: records go to standard error, default
 * level info, filtered by the TAMSIO_LOG environment variable (directives such
 * as "debug" or "nimbar_pipeline=debug,warn") and coloured according to
 * TAMSIO_LOG_STYLE ("auto", "always", "never"). Call at most once per process;
 * until it is called nothing is logged.
 */
TAMSIO_EXPORT void tamsio_log_init_c(void);

/* ==== Errors ============================================================== */
/* Ownership: The error text belongs to the library; never free it. */

/*
 * Why the latest failing call of this library on the calling thread failed,
 * as one line of UTF-8 that begins with the function's name, e.g.
 * "nimbar_client_start: Client is already running". Every function that
 * reports a failure (NULL, false, a negative result, or an argument it
 * ignores) records it, whether or not logging is set up; successful calls
 * leave it unchanged, so read it right after a failure. "" before the first
 * failure. Never NULL; the text belongs to the library and stays valid until
 * the next failing call on the same thread.
 */
TAMSIO_EXPORT const char* tamsio_last_error(void);

/* ==== UDP endpoints ======================================================= */
/* Ownership: Receivers and senders are the caller's from new_*_c until free_receiver or
 * free_sender; every received buffer is the caller's until free_buffer. */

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

/* ==== Frame messages ====================================================== */
/* Ownership: Works on the caller's buffers only: nothing to release. */

/*
 * The C interface hands out frames as Cap'n Proto TamsioFrame messages in the
 * standard unpacked stream framing. Programs with a Cap'n Proto library read
 * them with the installed schema (share/tamsio_api/tamsio.capnp; pkg-config
 * variable `schemadir`); tamsio_frame_decode reads them without one, into the
 * plain records below.
 */

/* Stored validity code of a point (its drop_reason): 1 = valid; any other
 * value says why the point was rejected. Codes 3, 5 to 8, 10, 11, 15 and 17 to
 * 19 are not produced by this library but pass through unchanged. */
enum TamsioDropCode {
  TAMSIO_DROP_UNKNOWN = 0,
  TAMSIO_DROP_VALID = 1,
  TAMSIO_DROP_INVALID_PEAK = 2,
  TAMSIO_DROP_INVALID_PEAK_ZERO_NME = 4,
  TAMSIO_DROP_INVALID_INTERPOLATION = 9,
  TAMSIO_DROP_AZIMUTH_BOUNDS_EXCEEDED = 12,
  TAMSIO_DROP_ELEVATION_BOUNDS_EXCEEDED = 13,
  TAMSIO_DROP_INVALID_PEAK_SNR_THRESHOLD = 14,
  TAMSIO_DROP_OUTLIER_REJECTION = 16,
  TAMSIO_DROP_TIMESTAMP_MISMATCH = 20,
  TAMSIO_DROP_REJECTED = 21
};

/* A version of the frame header: kind 0 Unknown, 1 Proto, 2 API, 3 Firmware,
 * 4 HDL; stage 0 none, 1 dev, 2 alpha, 3 beta, 4 rc, 5 release, 6 deprecated,
 * 7 legacy. */
typedef struct TamsioFrameVersion {
  uint8_t kind;
  uint8_t stage;
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
} TamsioFrameVersion;

typedef struct TamsioFrameHeader {
  int64_t timestamp_seconds;     /* frame time, whole seconds since the Unix epoch */
  int32_t timestamp_nanoseconds; /* and its nanoseconds, 0 to 999,999,999 */
  uint32_t frame_index;
  uint16_t message_type;         /* 2 for a frame */
  uint16_t device_serial;
  int8_t device_type;            /* -1 SIM, 0 unknown, 1 FDK, 2 QRL, 3 NMB (Nimbar) */
  TamsioFrameVersion proto_version;
  TamsioFrameVersion api_version;
  TamsioFrameVersion firmware_version;
  TamsioFrameVersion hdl_version;
  uint64_t point_count;
} TamsioFrameHeader;

/* One point, in metres, metres per second and linear ratios. */
typedef struct TamsioFramePoint {
  int32_t nanosecs_since_frame; /* acquisition time after the frame time */
  uint32_t point_index;         /* bits 0-11 elevation index, bits 12-27 azimuth index */
  float x;
  float y;
  float z;
  float radial_vel;
  float snr_linear;
  float calibrated_reflectance;
  float noise_mean_estimate;
  float min_ramp_snr;
  uint16_t drop_reason;         /* a TamsioDropCode; 1 = valid */
} TamsioFramePoint;

/*
 * Decodes the frame message in the first `length` bytes of `message` (read
 * during the call only; bytes after the message are ignored): writes its
 * header to `*header` unless `header` is NULL, and its first min(point count,
 * `capacity`) points, in frame order, to `points` (which may be NULL when
 * `capacity` is 0). Returns the frame's point count: a count above
 * `capacity` means that only `capacity` points were written. Returns -1,
 * writing nothing, when `message` is NULL or the bytes are not a readable
 * frame message (tamsio_last_error says why).
 */
TAMSIO_EXPORT int64_t tamsio_frame_decode(const uint8_t* message, size_t length, TamsioFrameHeader* header,
                                          TamsioFramePoint* points, size_t capacity);

/*
 * Stores the frame time of `header` as one integer, timestamp_seconds ×
 * 1,000,000,000 + timestamp_nanoseconds (nanoseconds since the Unix epoch,
 * exact), in `*out` and returns 1. Returns 0, storing nothing, when `header`
 * or `out` is NULL or the time does not fit in int64_t (before 1677-09-21 or
 * after 2262-04-11). Reads `*header` during the call only.
 */
TAMSIO_EXPORT int32_t tamsio_frame_timestamp_ns(const TamsioFrameHeader* header, int64_t* out);

/* The scan position packed in a point's point_index. For the Nimbar sensor the
 * elevation index is even, 0 (top of the field of view) to 254 (bottom), and
 * the azimuth index counts columns of 32 ramps from the start of the frame. */
static inline uint16_t tamsio_point_azimuth_idx(const TamsioFramePoint* point) {
  return (uint16_t)((point->point_index >> 12) & 0xFFFFu);
}
static inline uint16_t tamsio_point_elevation_idx(const TamsioFramePoint* point) {
  return (uint16_t)(point->point_index & 0xFFFu);
}

/* ==== Sensor client configuration ========================================= */
/* Ownership: A NimbarConfigHandle is the caller's from nimbar_config_new or
 * nimbar_config_from_json until nimbar_config_free. Strings are copied. */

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
 * (NULL path, non-UTF-8 path, unreadable file, a file over 1 MiB, parse or
 * validation error, memory exhausted), after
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
 * optional fields (source_addr, peaks_per_frame, pfa, the files,
 * discard_first_n_peaks and the bounds) make the field present.
 */

/* receiver.multicast: local address with port, group address, interface address. */
TAMSIO_EXPORT void nimbar_config_set_bind_addr(NimbarConfigHandle* config, const char* v);
TAMSIO_EXPORT void nimbar_config_set_group_addr(NimbarConfigHandle* config, const char* v);
TAMSIO_EXPORT void nimbar_config_set_interface_addr(NimbarConfigHandle* config, const char* v);
/* receiver.multicast: the sensor's IPv4 address (dotted quad). The group is
 * then joined for this source only, and datagrams from any other sender are
 * dropped and counted (NimbarClientStats.foreign_datagrams). Unset (the
 * default): any source. */
TAMSIO_EXPORT void nimbar_config_set_source_addr(NimbarConfigHandle* config, const char* v);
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
/* dsp: correction files (paths, copied; each is loaded when a client starts and
 * may hold at most 1 MiB), correction factor, chirp bandwidth in Hz, elevation
 * field of view in degrees, diagnostic switches. */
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

/* ---- writing ------------------------------------------------------------- */

/*
 * Writes `config` to the JSON file at `path` (NUL-terminated UTF-8, read
 * during the call; an existing file is replaced): every section and key in
 * order, absent optional values as null, floats in their shortest exact form.
 * nimbar_config_from_json reads the file back to the same configuration. False,
 * after logging the reason at error level, when `config` or `path` is NULL,
 * the path is not UTF-8, a value is not a finite number (JSON has no NaN or
 * infinity) or the file cannot be written.
 */
TAMSIO_EXPORT bool nimbar_config_to_json(const NimbarConfigHandle* config, const char* path);

/* ==== Sensor client ======================================================= */
/* Ownership: A NimbarClientHandle is the caller's from nimbar_client_new until
 * nimbar_client_free; it keeps its own copy of the configuration. Frame
 * buffers and statistics records stay the caller's. */

/*
 * A NimbarClient: receives the sensor's raw stream on its multicast group,
 * turns it into point-cloud frames on worker threads of its own and keeps the
 * newest finished frame until the caller collects it. Created by
 * nimbar_client_new, owned by the caller until nimbar_client_free. It can be
 * started, stopped and started again. Calls on one handle must not overlap
 * (except nimbar_client_stop during nimbar_client_wait_latest_into, which it
 * ends); different handles are independent. Failures are logged at error level with a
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
 * in `capacity` bytes (a warning with "Buffer too small" is logged and the
 * buffer is not written; the frame stays uncollected, so a call with a larger
 * buffer gets it: nimbar_client_latest_frame_size tells the size it needs).
 * Frames replaced before they were collected are reported in a warning. The
 * buffer stays the caller's. Does not wait: nimbar_client_wait_latest_into
 * does.
 */
TAMSIO_EXPORT int32_t nimbar_client_copy_latest_into(NimbarClientHandle* client, uint8_t* buffer,
                                                     size_t capacity);

/* Stops the client if it runs, releases it and waits until its worker threads
 * have exited. NULL: does nothing. */
TAMSIO_EXPORT void nimbar_client_free(NimbarClientHandle* client);

/* ---- statistics, waiting, frame sizes ------------------------------------ */

/*
 * What a client counted during its current run, or during its latest run once
 * stopped: all zero before the first successful start, set back to zero by
 * every successful start, kept by stop. Each field is the figure that the
 * matching log line reports (in parentheses), so a program sees the loss that
 * the log shows. Counts, never rates. The struct is 19 counts (152 bytes);
 * `peaks_reordered` and `ramps_late` (it held 14, 112 bytes, before them),
 * then `foreign_datagrams`, then `peaks_stray` and `sensor_restarts` were
 * added at its end, so a program built against an older header must be
 * rebuilt.
 */
typedef struct NimbarClientStats {
  uint64_t peaks_received;        /* peaks datagrams after the first ("Total received DSP messages") */
  uint64_t peaks_lost;            /* missing from the sequence numbers; a late arrival is taken back out ("DSP dropped (UDP)") */
  uint64_t peaks_duplicated;      /* repeated a sequence number already received ("DSP duplicates") */
  uint64_t heartbeats_received;   /* heartbeats after the first ("Total received Heartbeat messages") */
  uint64_t heartbeats_lost;       /* ("Heartbeat dropped (UDP)") */
  uint64_t heartbeats_duplicated; /* ("Heartbeat duplicates") */
  uint64_t backpressure_drops;    /* messages dropped in whole batches, pipeline behind ("Dropped (backpressure)") */
  uint64_t undecodable;           /* datagrams that could not be decoded or were cut; one whose kind and sequence number can be read fills its place and is not also lost */
  uint64_t ramps_received;        /* ramps whose counter followed the previous one ("Total received ramps") */
  uint64_t ramps_dropped;         /* ramps missing from the ramp counters ("Dropped ramps detected") */
  uint64_t ramps_duplicated;      /* ramps that repeated the previous counter ("Duplicate ramps") */
  uint64_t frames_published;      /* frames assembled ("Total frames assembled") */
  uint64_t frames_read;           /* frames the caller collected */
  uint64_t frames_skipped;        /* replaced before collected: the sum of "Dropped {} frames since last read" */
  uint64_t peaks_reordered;       /* arrived after a higher sequence number: put back in order or handed on late ("DSP out of order") */
  uint64_t ramps_late;            /* arrived after their place in the frame had passed, kept out of frames ("Late ramps") */
  uint64_t foreign_datagrams;     /* dropped: sent by another host than the configured sensor source ("Foreign datagrams dropped") */
  uint64_t peaks_stray;           /* 1024 or more sequence numbers from the stream: one event each, kept out of frames ("DSP stray datagrams") */
  uint64_t sensor_restarts;       /* heartbeats showing the sensor started again; not counted as loss ("Sensor restarts") */
} NimbarClientStats;

/*
 * Fills `*stats` with the client's counts. After a stop it first waits, at
 * most a second, until the cancelled pipeline has ended, so that the figures
 * equal the shutdown summary it logged. True on success; false when `client`
 * or `stats` is NULL. Reads nothing that the caller has to release.
 */
TAMSIO_EXPORT bool nimbar_client_stats(const NimbarClientHandle* client, NimbarClientStats* stats);

/* Result of nimbar_client_wait_latest_into when the frame needs more than
 * `capacity` bytes: nothing is written and the frame stays uncollected. */
#define NIMBAR_CLIENT_BUFFER_TOO_SMALL (-2)

/*
 * nimbar_client_copy_latest_into that waits: the calling thread sleeps until a
 * frame not collected before is there (it is woken when one is published),
 * the client stops running (nimbar_client_stop, a console shutdown, the end
 * of its pipeline) or `timeout_ms` milliseconds have passed (a negative value
 * waits without limit). Returns the message length as copy_latest_into does;
 * 0 on timeout, or at once when the client does not run and no uncollected
 * frame is left (never started, stopped, shut down); -1 when `client` or
 * `buffer` is NULL; NIMBAR_CLIENT_BUFFER_TOO_SMALL when the message does not
 * fit (the frame is kept: call nimbar_client_latest_frame_size and retry with
 * a larger buffer). nimbar_client_stop may be called from another thread
 * during the wait and ends it; no other call on the handle may overlap it.
 */
TAMSIO_EXPORT int32_t nimbar_client_wait_latest_into(NimbarClientHandle* client, uint8_t* buffer, size_t capacity,
                                                     int32_t timeout_ms);

/*
 * Bytes that the message of the newest frame not collected before needs; 0
 * when there is no such frame. The message is built here and kept, so the
 * copy of that frame that follows does not build it again. Does not collect
 * the frame. -1 when `client` is NULL.
 */
TAMSIO_EXPORT int64_t nimbar_client_latest_frame_size(NimbarClientHandle* client);

/* ==== Point-stream client ================================================= */
/* Ownership: A PointsClientHandle is the caller's from its creation until it is given to
 * free_points_client, exactly once. Frame buffers stay the caller's. */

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
 * runtime cannot be built, or the receiver cannot be opened
 * (tamsio_last_error() tells which). Must not be
 * called from a thread that drives an asynchronous runtime of this library.
 */
TAMSIO_EXPORT PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                               const char* interface_addr, bool filter_points,
                                                               bool disable_spn);

/*
 * The same, for one sensor: the group is joined for the source `source_addr`
 * (the sensor's IPv4 address, dotted quad) only, and datagrams from any other
 * sender that reach the socket are dropped; the client's summary at release
 * logs how many. Returns the null handle as new_multicast_points_client_c
 * does, and when `source_addr` is not an IPv4 address.
 */
TAMSIO_EXPORT PointsClientHandle new_multicast_points_client_from_c(const char* bind_addr, const char* group_addr,
                                                                    const char* interface_addr,
                                                                    const char* source_addr, bool filter_points,
                                                                    bool disable_spn);

/*
 * The same on a unicast receiver bound to `bind_addr` (literal socket address
 * or "host:port"). Returns the null handle when the text is NULL or not UTF-8,
 * the runtime cannot be built, or the receiver cannot be opened
 * (tamsio_last_error() tells which).
 */
TAMSIO_EXPORT PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points,
                                                             bool disable_spn);

/*
 * Writes the newest frame not collected before into `buffer` as one Cap'n
 * Proto TamsioFrame message in the standard unpacked stream framing, from its
 * first byte, and returns its length in bytes; the frame then counts as
 * collected. Returns 0 when no new frame waits, and also when the message
 * does not fit in `buffer_len` bytes: a warning "Failed to serialize frame:
 * Buffer too small" is logged, tamsio_last_error() gives "move_latest_into_c:
 * Failed to serialize frame: Buffer too small" (it is left unchanged when no
 * frame waits), and the same frame is offered again at the next call. Frames
 * replaced before they were collected are reported in a warning. Returns -1
 * when the handle's `client` is NULL or `buffer` is NULL (nothing is collected
 * then). The buffer stays the caller's. Any thread; several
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

/* ---- statistics, waiting, frame sizes ------------------------------------ */

/*
 * What a point-stream client counted since its creation. Each field is the
 * figure that its release summary logs (in parentheses), so a program sees the
 * loss that the log shows. Counts, never rates.
 */
typedef struct PointsClientStats {
  uint64_t frames_read;            /* frames collected by the caller ("Total processed frames") */
  uint64_t frames_dropped;         /* frames replaced before they were collected ("Dropped frames") */
  uint64_t point_groups_received;  /* PointGroup messages decoded ("Total processed point groups") */
  uint64_t point_groups_dropped;   /* groups missing from the sequence ("Dropped point groups") */
  uint64_t undecodable;            /* datagrams cut to the receive buffer or not a message */
  uint64_t foreign_datagrams;      /* dropped: not sent by the configured source ("Foreign datagrams dropped") */
} PointsClientStats;

/* Result of points_client_wait_latest_into when the frame needs more than
 * `capacity` bytes: nothing is written and the frame stays uncollected. */
#define POINTS_CLIENT_BUFFER_TOO_SMALL (-2)

/*
 * move_latest_into_c that waits: the calling thread sleeps until a frame not
 * collected before is there (it is woken when one is published), a console
 * shutdown is requested during the wait, or `timeout_ms` milliseconds have
 * passed (a negative value waits without limit). Returns the message length
 * as move_latest_into_c does; 0 on timeout or after a console shutdown
 * request; -1 when the handle's `client` or `buffer` is NULL;
 * POINTS_CLIENT_BUFFER_TOO_SMALL when the message does not fit (the frame is
 * kept: call points_client_latest_frame_size and retry with a larger buffer).
 *
 * A point-stream client runs until it is freed, so the console ends a wait
 * without limit: while a call waits, the console shutdown signals (SIGINT,
 * SIGQUIT, SIGHUP, SIGTERM) are the client's. The first one ends the wait (it
 * is logged, e.g. "Received Ctrl+C") instead of reaching the handler that was
 * installed before, and from then on every wait of that client returns at
 * once (a frame still uncollected is still handed out). Before and after a
 * wait, and in a call with timeout_ms 0, the signals go where they went
 * before. Any thread; several threads may wait on one handle at once;
 * free_points_client must not overlap a wait.
 */
TAMSIO_EXPORT int32_t points_client_wait_latest_into(PointsClientHandle handle, uint8_t* buffer, size_t capacity,
                                                     int32_t timeout_ms);

/*
 * Bytes that the message of the newest frame not collected before needs; 0
 * when there is no such frame. The message is built here and kept with the
 * frame, so the collection of that frame that follows (by either function
 * above) copies it instead of building it again. Does not collect the frame.
 * -1 when the handle's `client` is NULL.
 */
TAMSIO_EXPORT int64_t points_client_latest_frame_size(PointsClientHandle handle);

/*
 * Fills `*stats` with the client's counts, safe while it runs. True on
 * success; false when the handle's `client` or `stats` is NULL. Reads nothing
 * that the caller has to release.
 */
TAMSIO_EXPORT bool points_client_stats(PointsClientHandle handle, PointsClientStats* stats);

/* ==== Recorder ============================================================ */
/* Ownership: A TamsioRecorder is the library's from tamsio_recorder_create until
 * tamsio_recorder_finalize, the only way to free it. */

/*
 * A TamsioRecorder writes frames to Tamsio data log files (".bin" or ".tmso",
 * signature "TMSO"): one file, or several when a per-file limit splits the
 * recording, until a total limit stops it. File names are the base path's
 * stem, then "_" and the recording's start time in local time
 * ("%Y%m%d_%H%M%S") when timestamp_filename is set, then "." and a three-digit
 * file index when any per-file limit is set, then the extension; a missing
 * directory is created and an existing file is never overwritten. Every frame
 * reaches the operating system before tamsio_recorder_record_frame returns, so
 * a process killed at any moment leaves files that play back up to their last
 * complete frame. Owned by the library from tamsio_recorder_create until
 * tamsio_recorder_finalize, which is the only way to free it. Calls on one
 * handle must not overlap; different handles are independent.
 */
typedef struct TamsioRecorder TamsioRecorder;

/*
 * Creates a recorder and its first file. `output_path` is NUL-terminated UTF-8
 * (copied), ending in ".bin" or ".tmso". Every limit equal to 0 means no limit:
 * frames_per_file, duration_per_file (seconds) and size_per_file_mb split the
 * recording into files; max_total_frames, max_total_duration (seconds, from
 * creation) and max_total_size_mb stop it. Sizes count the file headers; an MB
 * is 1,048,576 bytes. buffer_size_mb (1 to 64) bounds the largest frame
 * message; 0 is refused. Logs the configuration at info level. Returns NULL
 * when `output_path` is NULL or not UTF-8, the configuration is invalid (every
 * problem is logged at error level) or the first file cannot be named or
 * created. Must be released with tamsio_recorder_finalize.
 */
TAMSIO_EXPORT TamsioRecorder* tamsio_recorder_create(const char* output_path, bool timestamp_filename,
                                                     uint32_t frames_per_file, uint64_t duration_per_file,
                                                     uint64_t size_per_file_mb, uint32_t max_total_frames,
                                                     uint64_t max_total_duration, uint64_t max_total_size_mb,
                                                     uint64_t buffer_size_mb);

/*
 * Records the frame held in the `len` bytes at `data`, one Cap'n Proto
 * TamsioFrame message in the standard unpacked stream framing (read during the
 * call only). Returns 0 (OK: written), 1 (SPLIT: written as the first frame of
 * a new file), 2 (STOP: a total limit is reached; the frame was written if it
 * reached the limit, not written if the limit was reached before; later frames
 * get 2 again without being written), -1 on failure (bytes that are not a
 * TamsioFrame message, a message whose messageType is not TamsioFrame, a
 * message larger than the buffer or than the 67,108,864-byte record limit, an
 * I/O failure, no file after a failed split; nothing is counted; the reason is
 * left for tamsio_last_error), -2 when `recorder` or `data` is NULL.
 */
TAMSIO_EXPORT int32_t tamsio_recorder_record_frame(TamsioRecorder* recorder, const uint8_t* data, size_t len);

/*
 * Closes the current file, logs the recording's totals and frees `recorder`,
 * which is invalid afterwards whatever the result. Returns 1 on success, 0 when
 * the last bytes could not be written (the handle is freed all the same), -1
 * for NULL.
 */
TAMSIO_EXPORT int32_t tamsio_recorder_finalize(TamsioRecorder* recorder);

/* Frames written in the whole recording; -1 for NULL. */
TAMSIO_EXPORT int64_t tamsio_recorder_frames_recorded(const TamsioRecorder* recorder);

/* Files created so far (1 after creation); -1 for NULL. */
TAMSIO_EXPORT int64_t tamsio_recorder_split_count(const TamsioRecorder* recorder);

/* Path of the file created `index`-th (0 = the first) by this recording, as
 * named from output_path, the start time and the file index; NULL for a NULL
 * recorder or an index not below tamsio_recorder_split_count. The text is owned
 * by the recorder: it must not be freed, and stays valid until the next
 * tamsio_recorder_record_frame or tamsio_recorder_finalize. */
TAMSIO_EXPORT const char* tamsio_recorder_file_path(const TamsioRecorder* recorder, uint64_t index);

/* ==== Playback ============================================================ */
/* Ownership: A TamsioPlayback is the caller's from tamsio_playback_create until
 * tamsio_playback_free. Frame buffers stay the caller's. */

/*
 * A TamsioPlayback reads a data log file frame by frame on the calling thread,
 * as fast as it is asked. It keeps one current frame (optionally stripped of
 * its invalid points), the timestamp of the record it came from and a count of
 * the frames read since the file was opened or reset. A file cut short inside
 * its last record (a recorder stopped mid-write) reads up to its last complete
 * frame, then gives 0 (end of file), with one warning logged; damage (an
 * impossible header, a record length that hides the records after it) gives
 * -1 at the damaged record, then 0. Owned by the
 * caller from tamsio_playback_create until tamsio_playback_free. Calls on one
 * handle must not overlap; different handles are independent. Error texts are
 * not reported.
 */
typedef struct TamsioPlayback TamsioPlayback;

/*
 * A playback with no file open; with `filter_points`, every frame read loses
 * the points whose drop reason is not 1 (valid). Never NULL. Must be released
 * with tamsio_playback_free.
 */
TAMSIO_EXPORT TamsioPlayback* tamsio_playback_create(bool filter_points);

/*
 * Opens and checks the data log file at `path` (NUL-terminated UTF-8, read
 * during the call only), replacing and closing any file that was open, and
 * stands at its first frame with a frame count of 0. The current frame is kept.
 * True on success; false when `playback` or `path` is NULL, `path` is not
 * UTF-8, or the file cannot be opened, is not a data log, or its file header
 * is impossible or newer than this library (then nothing changes).
 */
TAMSIO_EXPORT bool tamsio_playback_open_file(TamsioPlayback* playback, const char* path);

/*
 * Reads the next frame into the current frame. Returns 1 when a frame was
 * read, 0 at the end of the file, a cut tail included (and again on every
 * later call), -1 on any other failure (no open file, a frame of the wrong
 * message type, a record that is not a frame message or whose time is not its
 * frame's, a read failure, a record header that is impossible or newer than
 * this library, a record length above 67108864 bytes or past the end of the
 * file although its message ends before it), -2 for NULL. After -1 the next
 * call reads on from the following record, or, after damage that hides where
 * it starts, reaches the end of the file.
 */
TAMSIO_EXPORT int32_t tamsio_playback_next_frame(TamsioPlayback* playback);

/*
 * Writes the current frame (the empty frame before the first successful read)
 * into `buffer` as one Cap'n Proto TamsioFrame message in the standard
 * unpacked stream framing, from the buffer's first byte, and returns its
 * length. `buffer` must be valid for `capacity` bytes and stays the caller's.
 * Returns 0 when the message does not fit (the buffer is not written) or
 * cannot be encoded, -1 when `playback` or `buffer` is NULL.
 */
TAMSIO_EXPORT int32_t tamsio_playback_current_frame(TamsioPlayback* playback, uint8_t* buffer, size_t capacity);

/* Stores the count of frames read since open or reset in `*out` and returns 1;
 * 0 (nothing stored) when `playback` or `out` is NULL. */
TAMSIO_EXPORT int32_t tamsio_playback_current_frame_index(TamsioPlayback* playback, uint64_t* out);

/* Stores the current record's timestamp (nanoseconds since the Unix epoch) in
 * `*out` and returns 1; 0 (nothing stored) when `playback` or `out` is NULL. */
TAMSIO_EXPORT int32_t tamsio_playback_current_frame_timestamp(TamsioPlayback* playback, uint64_t* out);

/* True when a file is open; false for NULL. */
TAMSIO_EXPORT bool tamsio_playback_is_file_open(TamsioPlayback* playback);

/* Back to the first frame with a frame count of 0. True on success; false for
 * NULL, when no file is open, or when the seek fails. */
TAMSIO_EXPORT bool tamsio_playback_reset(TamsioPlayback* playback);

/* Closes the file, if any, and frees `playback`. NULL: does nothing. */
TAMSIO_EXPORT void tamsio_playback_free(TamsioPlayback* playback);

/* ---- Playback: record index --------------------------------------------- */

/*
 * The record index of the open file: one entry per complete frame record,
 * walked over the record headers alone on the first call of any function below
 * after a file is opened, then kept (tamsio_playback_reset keeps it) until
 * another file is opened. Walking never moves the playback's read position.
 */

/* One complete frame record, as its header carries it. Plain data, copied out. */
typedef struct TamsioRecordInfo {
  uint64_t offset;                /* byte offset of the record's header in the file */
  int64_t timestamp_seconds;      /* the frame's timestamp */
  int32_t timestamp_nanoseconds;
  uint32_t data_size;             /* bytes of the frame message after the header */
  uint32_t frame_index_log;       /* running number of the record in the recording, across split
                                     files (not the frame's own frame_index) */
  uint32_t message_version;       /* the frame message's version, packed */
  uint16_t message_type;          /* 2 for a frame */
} TamsioRecordInfo;

/* What a data log file holds after its last complete record. COMPLETE and
 * the two cut tails end a file readably; every other value is damage, at which
 * playback gives -1 and which tamsio_playback_frame_count and
 * tamsio_playback_open_files refuse. */
typedef enum TamsioFileEnd {
  TAMSIO_FILE_END_COMPLETE = 0,            /* nothing */
  TAMSIO_FILE_END_NO_SIGNATURE = 1,        /* not a data log (never for an open file) */
  TAMSIO_FILE_END_FILE_HEADER_CUT = 2,     /* file header cut short (never for an open file) */
  TAMSIO_FILE_END_RECORD_HEADER_CUT = 3,   /* part of a record header: a cut tail, playback ends with 0 */
  TAMSIO_FILE_END_PAYLOAD_CUT = 4,         /* a record cut short: a cut tail, playback ends with 0 */
  TAMSIO_FILE_END_RECORD_TOO_LONG = 5,     /* a record length above 67108864 bytes */
  TAMSIO_FILE_END_LENGTH_PAST_MESSAGE = 6, /* a record length past the end of the file although its
                                              message ends before it: it hides the records after it */
  TAMSIO_FILE_END_BAD_FILE_HEADER = 7,     /* an impossible file header (never for an open file) */
  TAMSIO_FILE_END_BAD_RECORD_HEADER = 8,   /* an impossible record header (a time with nanoseconds
                                              outside 0..999999999, a version of the wrong kind, an
                                              unknown message type, a length below 8 bytes) */
  TAMSIO_FILE_END_UNSUPPORTED = 9          /* a version newer than this library, in the file header
                                              (never for an open file) or a record header */
} TamsioFileEnd;

/* Number of complete frame records in the open file; -1 when `playback` is
 * NULL, no file is open or the file cannot be read. */
TAMSIO_EXPORT int64_t tamsio_playback_record_count(TamsioPlayback* playback);

/* Copies record `position` (0 for the first) of the open file into `*out`
 * and returns 1; 0 (nothing stored) when `position` is not below the record
 * count; -1 (nothing stored) when `playback` or `out` is NULL, no file is open
 * or the file cannot be read. */
TAMSIO_EXPORT int32_t tamsio_playback_record_info(TamsioPlayback* playback, uint64_t position,
                                                  TamsioRecordInfo* out);

/* A TamsioFileEnd value for the open file, and the byte offset where its
 * complete records end in `*end_offset` unless that is NULL; -1 when
 * `playback` is NULL, no file is open or the file cannot be read. */
TAMSIO_EXPORT int32_t tamsio_playback_file_end(TamsioPlayback* playback, uint64_t* end_offset);

/* ---- Playback: random access and split recordings ----------------------- */

/*
 * Frame i is the i-th record whose header says TamsioFrame, counting from 0
 * over every open file: the frames tamsio_playback_next_frame reads from the
 * start, in that order (records of another type are the invalid frames it
 * skips with -1). The records are indexed on the first call of a function
 * below (the files of tamsio_playback_open_files when they are opened).
 * Negative indices count from the end: -1 is the last frame. A damaged file
 * (see TamsioFileEnd) has no frame numbering: every function below fails on
 * it as for a file that cannot be read.
 */

/*
 * Opens the `count` files at `paths` (NUL-terminated UTF-8 each, read during
 * the call only), e.g. a split recording's NAME.000.tmso, NAME.001.tmso, ...,
 * as one sequence in that order, replacing any open file, and stands at the
 * first frame of the first file. Every file is checked and indexed now. A last
 * file cut short at its tail is read up to its last complete record (then 0,
 * end of file), with one warning logged naming it. Read failures name their
 * file in tamsio_last_error. True on success; false when `playback` or `paths`
 * or one of the paths is NULL or not UTF-8, `count` is 0, or a file cannot be
 * read, is damaged (any TamsioFileEnd but COMPLETE and the two cut tails), or
 * is cut short without being the last one (tamsio_last_error names it); then
 * nothing changes.
 */
TAMSIO_EXPORT bool tamsio_playback_open_files(TamsioPlayback* playback, const char* const* paths, size_t count);

/* Number of frames in the open file or files; -1 when `playback` is NULL, no
 * file is open, a file cannot be read, or the open file is damaged (its
 * TamsioFileEnd is neither COMPLETE nor a cut tail: tamsio_last_error says how). */
TAMSIO_EXPORT int64_t tamsio_playback_frame_count(TamsioPlayback* playback);

/*
 * Reads frame `index` (negative: from the end) exactly as
 * tamsio_playback_next_frame would read it, and writes it into `buffer` as
 * one Cap'n Proto TamsioFrame message (as tamsio_playback_current_frame
 * does). The current frame, the frame count and the read position do not
 * change. `buffer` must be valid for `capacity` bytes and stays the caller's.
 * Returns the message's length; 0 when it does not fit (the buffer is not
 * written); -1 when `index` is outside the frames, no file is open, or the
 * record cannot be read or is not a frame (tamsio_last_error says why); -2
 * when `playback` or `buffer` is NULL.
 */
TAMSIO_EXPORT int32_t tamsio_playback_read_frame(TamsioPlayback* playback, int64_t index, uint8_t* buffer,
                                                 size_t capacity);

/* Stands before frame `index` (negative: from the end; the frame count stands
 * at the end): the next tamsio_playback_next_frame reads it, and the frame
 * count becomes its index. True on success; false for NULL, no open file, an
 * index outside -count..count, or a failed seek (the position is kept). */
TAMSIO_EXPORT bool tamsio_playback_seek(TamsioPlayback* playback, int64_t index);

/* Stores the record timestamp of frame `index` (negative: from the end), in
 * nanoseconds since the Unix epoch, in `*out` and returns 1; 0 (nothing
 * stored) when `index` is outside the frames or the time does not fit in
 * int64_t; -1 when `playback` or `out` is NULL, no file is open or a file
 * cannot be read. */
TAMSIO_EXPORT int32_t tamsio_playback_frame_timestamp(TamsioPlayback* playback, int64_t index, int64_t* out);

#ifdef __cplusplus
}
#endif

#endif /* TAMSIO_API_H */
