/* The UDP endpoints through the C interface, on loopback only (ports 47200-47299,
 * group 239.255.42.1). Every blocking receive is bounded by an alarm. */
#define _POSIX_C_SOURCE 200809L
#include "tamsio_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

/* 65507 is the largest UDP payload over IPv4: 65535 minus the 8-byte UDP header and the 20-byte
   IPv4 header. */
enum { kMaxDatagram = 65507 };

/* Sends one datagram of the largest size, then one of zero length, over loopback unicast, and
   checks that each arrives byte for byte. The empty one must still come back with a non-NULL data
   pointer. */
static void largest_and_empty_datagrams_arrive(void) {
  TamsioUdpReceiver* receiver = new_unicast_receiver_c("127.0.0.1:47201");
  /* Binding the sender to port 0 lets the system pick its local port, so only the receiver's port
     47201 is fixed. */
  TamsioUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", "127.0.0.1:47201");
  CHECK(receiver != NULL);
  CHECK(sender != NULL);
  /* Returning early keeps the calls below from using a NULL endpoint; the failed CHECK has already
     been counted. */
  if (receiver == NULL || sender == NULL) return;

  uint8_t* big = malloc(kMaxDatagram);
  /* Each byte is i*31+7 cut to 8 bits, so a shifted or reordered buffer fails the memcmp; for
     example, i=1 gives 38 and i=9 gives 286 mod 256 = 30. */
  for (size_t i = 0; i < kMaxDatagram; ++i) big[i] = (uint8_t)(i * 31u + 7u);
  CHECK(send_c(&sender, big, kMaxDatagram));
  ReceiveResult r = receive_c(receiver);
  CHECK(r.success);
  CHECK(r.len == kMaxDatagram);
  CHECK(r.data != NULL && memcmp(r.data, big, kMaxDatagram) == 0);
  /* The received buffer goes back through free_buffer with its length, while big, taken with
     malloc here, goes back through free. */
  free_buffer(r.data, r.len);
  free(big);

  /* A NULL pointer with length 0 is accepted as an empty payload. */
  CHECK(send_c(&sender, NULL, 0));
  r = receive_c(receiver);
  CHECK(r.success);
  CHECK(r.len == 0);
  CHECK(r.data != NULL);
  free_buffer(r.data, 0); /* does nothing */

  free_sender(sender);
  free_receiver(receiver);
}

static void multicast_round_trip(void) {
  TamsioUdpReceiver* receiver = new_multicast_receiver_c("239.255.42.1:47202", "239.255.42.1", "127.0.0.1");
  TamsioUdpSender* sender = new_multicast_sender_c("127.0.0.1:0", "239.255.42.1:47202", 0);
  CHECK(receiver != NULL);
  CHECK(sender != NULL);
  if (receiver == NULL || sender == NULL) return;
  const uint8_t payload[] = {4, 1, 2, 3};
  CHECK(send_c(&sender, payload, sizeof payload));
  ReceiveResult r = receive_c(receiver);
  CHECK(r.success && r.len == sizeof payload && memcmp(r.data, payload, sizeof payload) == 0);
  free_buffer(r.data, r.len);
  free_sender(sender);
  free_receiver(receiver);
}

/* The port-unreachable answer to one send can arrive before the next, and every one of the five
   sends must still report success. */
static void closed_port_keeps_unicast_sends_succeeding(void) {
  /* Nothing listens on 47203: each datagram draws a port-unreachable answer. */
  TamsioUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", "127.0.0.1:47203");
  CHECK(sender != NULL);
  const uint8_t payload[] = {1, 2, 3};
  for (int i = 0; i < 5; ++i) CHECK(send_c(&sender, payload, sizeof payload));
  free_sender(sender);
}

/* Each constructor must give NULL for a NULL text, for a text that is no address, for a group
   given with a port, and for an IPv6 group paired with an IPv4 bind address. */
static void bad_arguments_give_null_and_false(void) {
  CHECK(new_multicast_receiver_c("239.255.42.1:47204", "239.255.42.1", NULL) == NULL);
  CHECK(new_multicast_receiver_c("239.255.42.1:47204", "239.255.42.1:47204", "127.0.0.1") == NULL);
  CHECK(new_multicast_receiver_c("\xff\xfe", "239.255.42.1", "127.0.0.1") == NULL);
  CHECK(new_unicast_receiver_c(NULL) == NULL);
  CHECK(new_multicast_sender_c("127.0.0.1:0", "[ff02::1]:5000", 1) == NULL);
  CHECK(new_multicast_sender_c(NULL, "239.255.42.1:47204", 1) == NULL);
  CHECK(new_unicast_sender_c("127.0.0.1:0", "not an address") == NULL);
  CHECK(new_unicast_sender_c("127.0.0.1:0", NULL) == NULL);

  /* A scope id past 32 bits is refused, whatever its length, by every constructor. */
  {
    /* The scope ids are a 20-digit number (past 64 bits), 2^32+1 and exactly 2^32, so the refusal
       covers an overflow of 64 bits as well as the first value that needs a 33rd bit. */
    static const char* const scoped[] = {"[::1%99999999999999999999]:47205", "[::1%4294967297]:47205",
                                         "[::1%4294967296]:47205"};
    for (size_t i = 0; i < sizeof scoped / sizeof scoped[0]; ++i) {
      CHECK(new_unicast_sender_c("127.0.0.1:0", scoped[i]) == NULL);
      CHECK(new_unicast_sender_c(scoped[i], "127.0.0.1:47205") == NULL);
      CHECK(new_unicast_receiver_c(scoped[i]) == NULL);
      CHECK(new_multicast_receiver_c(scoped[i], "239.255.42.1", "127.0.0.1") == NULL);
      CHECK(new_multicast_sender_c(scoped[i], "239.255.42.1:47205", 1) == NULL);
      CHECK(new_multicast_sender_c("127.0.0.1:0", scoped[i], 1) == NULL);
    }
  }

  /* send_c takes the address of the sender handle; when that handle is NULL the call returns
     false. */
  TamsioUdpSender* none = NULL;
  const uint8_t payload[] = {1};
  CHECK(!send_c(&none, payload, sizeof payload));
  /* Each release call gets NULL here, and free_buffer gets a NULL pointer with a nonzero length;
     these calls only have to return. */
  free_sender(NULL);
  free_receiver(NULL);
  free_buffer(NULL, 10);
}

int main(void) {
  /* SIGALRM with no handler ends the process after 20 seconds, so a receive that never returns
     fails the run. */
  alarm(20); /* a lost datagram must not hang the test run */
  largest_and_empty_datagrams_arrive();
  multicast_round_trip();
  closed_port_keeps_unicast_sends_succeeding();
  bad_arguments_give_null_and_false();
  /* A nonzero failures count prints that count to stderr and gives exit status 1; otherwise the
     run prints ok and returns 0. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}
